// Saving the jobs into the vault's history and the views that read it back beside the live jobs.
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"

#include <algorithm>

namespace tolvane::app::agents {

namespace {

// The vault's revision around one history save. If a save moves it from 7 to 8, jobs noted at 7
// move to 8, while a job noted at 6 stays behind, because the vault had already changed since
// then.
struct SavedRevisions {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

} // namespace

// Works in three steps: copy the records out of the job list, merge and save them on the blocking
// pool under the vault mutex, then update the job list. The unnamed Change is never read; it makes
// the caller hold the change lock, so no other change comes between the steps.
Awaitable<void> Agent::persist_history(const Change&, std::optional<Record> extra, std::uint64_t epoch,
                                       bool clear) {
    auto self = shared_from_this();
    std::vector<Record> records = co_await jobs_.with([&](std::vector<Job>& list) {
        std::vector<Record> out;
        for (const auto& job : list)
            if (job.epoch == epoch && (!clear || is_active(job.state)))
                out.push_back(Record::from(job));
        return out;
    });
    if (extra) {
        // In the job's own place, which keeps the records in the order their jobs were created.
        auto same =
            std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == extra->id; });
        // The job may have left memory already; its record then goes last, as the newest of the
        // incoming ones.
        if (same == records.end())
            records.push_back(std::move(*extra));
        else
            *same = std::move(*extra);
    }

    // Taken only after the job list is released, as the lock order demands. The guard moves into
    // the task, so the mutex stays held until the save is over.
    auto held = co_await bridge_.guard();
    auto save = [vault = bridge_, held = std::move(held), records = std::move(records), epoch,
                 clear]() mutable {
        // Compared under the vault mutex: a lock raises the epoch before it waits for the mutex, so a save
        // prepared in one session can never land in the next.
        if (epoch != vault.lock_epoch())
            throw Error("Vault changed; history was not saved");
        Unlocked& open = held.open();
        SavedRevisions revisions{open.revision(), 0};
        // The merge and the new text go into a copy, so an error in merge leaves the open vault's
        // data as it was.
        auto copy = open.data().clone();
        // Clearing passes no old text at all, so it works even when the saved history can no
        // longer be decoded.
        SecretString merged =
            merge(clear ? std::string_view() : copy.agent_history.view(), std::move(records));
        copy.agent_history = vault::records::Text(merged.view());
        open.save(std::move(copy));
        revisions.after = open.revision();
        return revisions;
    };
    // A failed save throws here, before the job list is touched, so a failed clear keeps the
    // finished jobs in memory.
    SavedRevisions revisions = co_await async::run_blocking(bridge_.blocking_pool(), std::move(save));

    co_await jobs_.with([&](std::vector<Job>& list) {
        if (clear)
            std::erase_if(list, [](const Job& job) { return !is_active(job.state); });
        // The history's own save must not look like a change of the vault to a pending connection request.
        for (auto& job : list)
            if (job.epoch == epoch && job.revision == revisions.before)
                job.revision = revisions.after;
    });
}

// Not a coroutine: it hands on the awaitable of persist_history, which holds `change` by
// reference, so the caller must keep that alive until the wait ends.
Awaitable<void> Agent::persist(const Change& change, std::uint64_t epoch) {
    return persist_history(change, std::nullopt, epoch, false);
}

Awaitable<void> Agent::clear_history() {
    auto self = shared_from_this();
    const Change change = co_await begin_change();
    co_await persist_history(change, std::nullopt, bridge_.lock_epoch(), true);
}

Awaitable<std::pair<std::uint64_t, std::vector<Record>>> Agent::history() {
    auto self = shared_from_this();
    // Held while decoding, because the view points into the open vault's data; it also makes the
    // revision and the records belong together.
    auto held = co_await bridge_.guard();
    const Unlocked& open = held.open();
    co_return std::pair{open.revision(), decode(open.data().agent_history.view())};
}

// Lays the live jobs of this epoch over the saved records, the live one winning for an id found in
// both. Missing or expired access is no error and leaves `enabled` and its fields at their
// defaults.
Awaitable<AgentStatus> Agent::status() {
    auto self = shared_from_this();
    const std::uint64_t epoch = bridge_.lock_epoch();
    // Named members rather than a structured binding, which the lambda below could not capture on clang 14.
    auto history_now = co_await history();
    const std::uint64_t revision = history_now.first;
    std::vector<Record>& saved = history_now.second;
    AgentStatus out;
    out.revision = revision;
    co_await access_.with([&](std::optional<Access>& current) {
        if (current && !current->cancel.is_cancelled() && current->epoch == epoch) {
            out.enabled = true;
            out.endpoint = current->endpoint;
            out.config = current->config;
        }
    });
    co_await jobs_.with([&](std::vector<Job>& list) {
        for (const auto& job : list) {
            if (job.epoch != epoch)
                continue;
            Record live = Record::from(job);
            auto same =
                std::find_if(saved.begin(), saved.end(), [&](const Record& r) { return r.id == job.id; });
            if (same != saved.end()) {
                // The saved result has to be moved out before the erase. Its text is stripped
                // further down, but the exit status remains.
                if (!live.result)
                    live.result = std::move(same->result);
                saved.erase(same);
            }
            // Added at the end, not in the old place, so that jobs of the same second follow the
            // job list's order after the stable sort, as in merge.
            saved.push_back(std::move(live));
        }
    });
    std::stable_sort(saved.begin(), saved.end(),
                     [](const Record& a, const Record& b) { return a.created_at < b.created_at; });
    for (auto& record : saved)
        strip_output(record);
    // Compared last: if the vault was locked during the waits above, what was gathered is thrown
    // away, not returned.
    if (bridge_.lock_epoch() != epoch)
        throw Error("Vault is locked");
    out.jobs = std::move(saved);
    co_return out;
}

Awaitable<Activity> Agent::activity() {
    auto self = shared_from_this();
    Activity out;
    {
        // The block gives the vault mutex back before the access slot and the job list are used,
        // which the lock order requires. A locked vault fails here, while disabled access below
        // does not.
        auto held = co_await bridge_.guard();
        out.revision = held.open().revision();
    }
    try {
        co_await access();
        out.enabled = true;
    } catch (const Error&) {
        // Disabled or expired access only turns the badge off.
    }
    if (out.enabled) {
        out.pending = co_await jobs_.with([](std::vector<Job>& list) { return count_pending(list); });
    }
    co_return out;
}

// The live job wins over its saved record and borrows the saved result if it has none itself. An
// id known only to the history returns the record as decode left it.
Awaitable<Record> Agent::details(std::string id) {
    auto self = shared_from_this();
    const std::uint64_t epoch = bridge_.lock_epoch();
    std::vector<Record> saved = (co_await history()).second;
    std::optional<Record> stored;
    if (auto it = std::find_if(saved.begin(), saved.end(), [&](const Record& r) { return r.id == id; });
        it != saved.end())
        stored = std::move(*it);
    std::optional<Record> found = co_await jobs_.with([&](std::vector<Job>& list) -> std::optional<Record> {
        // The pointer is valid only inside `with`, so the lambda returns a record by value. Jobs
        // of another epoch are passed over.
        const Job* live = JobList::find(list, id, [&](const Job& job) { return job.epoch == epoch; });
        if (!live)
            return stored;
        Record record = Record::from(*live);
        if (!record.result && stored)
            record.result = std::move(stored->result);
        return record;
    });
    if (!found)
        throw Error("Request not found");
    if (bridge_.lock_epoch() != epoch)
        throw Error("Vault is locked");
    co_return std::move(*found);
}

} // namespace tolvane::app::agents
