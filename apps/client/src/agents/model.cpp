/*
 * Writes jobs and actions as JSON, reads actions and access grants back, and keeps a job list
 * within its limits. Both directions go through the field tables of JobSchema, so a key changed
 * there changes what is read and what is written. The list functions edit the caller's vector in
 * place and take no lock; job completion calls the memory budget inside the job list's `with`.
 * They take the front of the vector as the oldest job, so its order matters.
 */
#include "job_schema.hpp"
#include "tolvane/app/agents/job.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <algorithm>

namespace tolvane::app::agents {

AccessConfig AccessConfig::read(const json::Value& value) {
    return json::read_record<JobSchema, AccessConfig>(value);
}

json::PageRecord page_record(std::type_identity<AccessConfig>) {
    return json::PageRecord::of<JobSchema, AccessConfig>();
}

// Exact match on the id; an empty list grants no host.
bool AccessConfig::grants(std::string_view host_id) const {
    return std::find(host_ids.begin(), host_ids.end(), host_id) != host_ids.end();
}

Action Action::read(const json::Value& value) {
    return json::read_tagged<JobSchema, Action>(value);
}

template <class Out> void write(Out& out, const Action& action) {
    json::write_record<JobSchema>(out, action);
}
// The template's body is visible only here, so each writer other sources use needs its own line.
template void write(json::BasicWriter<std::string>&, const Action&);
template void write(json::BasicWriter<SecretString>&, const Action&);
template void write(json::TreeWriter&, const Action&);

namespace states {
bool is_known(std::string_view state) noexcept {
    return kJobState.has(state);
}
} // namespace states

// Any other text counts as finished, which lets make_room drop the job.
bool is_active(std::string_view state) noexcept {
    return state == states::kPending || state == states::kRunning;
}

std::string_view origin_name(Origin origin) noexcept {
    return origin == Origin::User ? "user" : "agent";
}

template <class Out> void write(Out& out, const Job& job) {
    json::write_record<JobSchema>(out, job);
}
template void write(json::BasicWriter<std::string>&, const Job&);
template void write(json::BasicWriter<SecretString>&, const Job&);

std::string to_json(const Job& job) {
    std::string out;
    json::Writer writer(out);
    write(writer, job);
    return out;
}

json::Value to_value(const Job& job) {
    json::Value out;
    json::TreeWriter writer(out);
    write(writer, job);
    return out;
}

void remove_job_by_id(std::vector<Job>& jobs, std::string_view id) {
    std::erase_if(jobs, [id](const Job& job) { return job.id == id; });
}

std::size_t count_pending(const std::vector<Job>& jobs) {
    return static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.state == states::kPending; }));
}

// Removes at most one job, so call it before each single addition. When it throws, the list is
// unchanged.
void make_room(std::vector<Job>& jobs, std::string_view full) {
    if (jobs.size() < kMaxJobsInMemory)
        return;
    auto finished = std::find_if(jobs.begin(), jobs.end(), [](const Job& j) { return !is_active(j.state); });
    if (finished == jobs.end())
        throw Error(std::string(full));
    jobs.erase(finished);
}

namespace {

std::size_t output_bytes(const Execution& result) {
    return result.stdout_text.size() + result.stderr_text.size();
}

// Must match the start of the warning written when a job completes in jobs.cpp, or the budget
// would overwrite that warning.
constexpr std::string_view kUnsavedHistory = "History could not be saved: ";

} // namespace

void apply_memory_budget(std::vector<Job>& jobs) {
    std::size_t total = 0;
    for (const auto& job : jobs)
        if (job.result)
            total += output_bytes(*job.result);
    // With three results of 2,000,000 bytes, the total of 6,000,000 exceeds 4,194,304; dropping
    // the first leaves 4,000,000 and the loop stops.
    for (auto& job : jobs) {
        if (total <= kJobOutputBudget)
            break;
        if (!job.result)
            continue;
        total -= std::min(total, output_bytes(*job.result));
        // The whole result goes, exit status included; the job and its state stay listed.
        job.result.reset();
        // A job whose final save failed holds the only copy of its output: keep the warning that says so
        // beside the note that the output is gone, instead of implying it is still in the history.
        if (job.error && job.error->find(kUnsavedHistory) != std::string::npos)
            *job.error += " " + std::string(kOutputDiscarded);
        else
            job.error = std::string(kOutputDiscarded);
    }
}

} // namespace tolvane::app::agents
