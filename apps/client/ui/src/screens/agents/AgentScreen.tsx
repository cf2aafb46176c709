// "Agent access": grant outside AI tools access to chosen hosts through the local MCP endpoint, review what
// they ask for, and read what they did.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { BROWSER_SENTENCE, callCommand, errorText, hasShell } from "../../api/shell";
import type { Host, Snapshot } from "../../api/records";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { NoticeLine } from "../../ui/NoticeLine";
import { Check, Field } from "../../ui/Field";
import { Marked } from "../../ui/Marked";
import { AIMED_ATTRIBUTE, useAimedClicks } from "../../ui/useAimedClicks";
import { useReveal } from "../../ui/useReveal";
import {
  accessLine,
  approvalLine,
  attentionJobs,
  blankLinesMark,
  cardLayout,
  connectionSettings,
  cardExitLine,
  createdLine,
  jobTab,
  DECISION_SETTLE_MS,
  ENDED_CARD_MS,
  endedStateLabel,
  kindLabel,
  matchesSearch,
  pendingCount,
  POLL_MS,
  recentJobs,
  requestEnd,
  requestPieces,
  requestSize,
  requestSummary,
  requestText,
  SEARCH_MAX,
  shownConnection,
  stateLabel,
  steadyCards,
  toggleHost,
  type AccessConfig,
  type AgentConnection,
  type AgentStatus,
  type Job,
  type ShownCard,
} from "./agents";
import { ResultView } from "./ResultView";
import "./agents.css";

export interface AgentScreenProps {
  hosts: Host[];
  // The open tabs' names as the strip shows them, by session id.
  tabNames?: Readonly<Record<string, string>>;
  adoptSnapshot: (snapshot: Snapshot) => void;
  onClose: () => void;
}

const NO_CONFIG: AccessConfig = { hostIds: [], readFiles: false, readLibrary: false };

export function AgentScreen({ hosts, tabNames = {}, adoptSnapshot, onClose }: AgentScreenProps) {
  const [status, setStatus] = useState<AgentStatus | null>(null);
  const [config, setConfig] = useState<AccessConfig>(NO_CONFIG);
  const [connection, setConnection] = useState<AgentConnection | null>(null);
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [search, setSearch] = useState("");
  const [confirmClear, setConfirmClear] = useState(false);
  const [result, setResult] = useState<Job | null>(null);
  const [setupOpen, setSetupOpen] = useState<boolean | null>(null);
  const live = useRef(true);
  const busyRef = useRef(false);
  // Each action raises it, so a status reply that was under way before the action is dropped.
  const generation = useRef(0);
  const configTouched = useRef(false);
  // A pending request not shown before is brought into view: it sits below the setup section.
  const { ref: attentionRef, reveal: revealAttention } = useReveal<HTMLElement>("start");
  // The error line sits under the summary: an action's refusal, pressed on a card further down, is brought
  // into view (a failed status read is not: the user did not ask for it).
  const refused = useReveal<HTMLParagraphElement>();
  const seenPending = useRef(new Set<string>());
  const pendingIds = status ? status.jobs.filter((job) => !job.historical && job.state === "pending").map((job) => job.id).join(" ") : "";
  useEffect(() => {
    const fresh = pendingIds.split(" ").filter((id) => id && !seenPending.current.has(id));
    for (const id of fresh) seenPending.current.add(id);
    if (fresh.length > 0) revealAttention();
  }, [pendingIds, revealAttention]);

  const { cards, settling, adoptJobs, heightOf } = useSteadyAttention(attentionRef);
  const aimed = useAimedClicks();

  const show = useCallback((next: AgentStatus) => {
    setStatus(next);
    adoptJobs(next.jobs);
    if (!configTouched.current || next.enabled) setConfig(next.config);
    setConnection((kept) => shownConnection(next, kept));
    setSetupOpen((open) => (open === null ? !next.enabled && next.jobs.length === 0 : open));
  }, [adoptJobs]);

  const fetchStatus = useCallback(async () => {
    const asked = generation.current;
    const reply = await callCommand("agent_status");
    if (live.current && asked === generation.current) show(reply);
  }, [show]);

  useEffect(() => {
    live.current = true;
    if (!hasShell()) {
      setError(BROWSER_SENTENCE);
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      if (!busyRef.current) {
        try {
          await fetchStatus();
        } catch (failure) {
          if (live.current) setError(errorText(failure));
        }
      }
      if (live.current) timer = setTimeout(() => void poll(), POLL_MS);
    };
    void poll();
    return () => {
      live.current = false;
      clearTimeout(timer);
    };
  }, [fetchStatus]);

  const act = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    generation.current += 1;
    busyRef.current = true;
    setBusyState(true);
    setError("");
    setNotice("");
    let failed = false;
    try {
      await work();
    } catch (failure) {
      failed = true;
      if (live.current) {
        setError(errorText(failure));
        refused.reveal();
      }
    }
    try {
      await fetchStatus();
    } catch (failure) {
      // The action's own refusal is the sentence that matters; the status failure shows only without one.
      if (live.current && !failed) setError(errorText(failure));
    }
    busyRef.current = false;
    if (live.current) setBusyState(false);
  };

  const enable = () =>
    act(async () => {
      const reply = await callCommand("agent_enable", { config });
      if (live.current) setConnection(reply);
    });
  const stop = () =>
    act(async () => {
      await callCommand("agent_stop");
      if (!live.current) return;
      setConnection(null);
      setNotice("Agent access revoked. Saved results are still available.");
    });
  const decide = (job: Job, approve: boolean) => act(() => callCommand("agent_decide", { id: job.id, approve }).then(() => {}));
  const cancel = (job: Job) => act(() => callCommand(job.origin === "user" ? "command_cancel" : "agent_cancel", { id: job.id }).then(() => {}));
  const viewResult = (job: Job) =>
    act(async () => {
      const reply = await callCommand("agent_job", { id: job.id });
      if (live.current) setResult(reply);
    });
  const clearHistory = () =>
    act(async () => {
      await callCommand("agent_clear_history");
      if (!live.current) return;
      setConfirmClear(false);
      setNotice("Saved history cleared.");
    });

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setNotice("Connection settings copied.");
    } catch {
      setNotice("Select the connection settings and copy them manually.");
    }
  };

  if (result) return (
      <ResultView
        job={result}
        adoptSnapshot={adoptSnapshot}
        onClose={() => setResult(null)}
        onSaved={(text) => {
          setResult(null);
          setNotice(text);
        }}
      />
    );

  const enabled = status?.enabled ?? false;
  const attention = status ? attentionJobs(status.jobs) : [];
  const deciding = busy || !enabled || settling;
  const recent = status ? recentJobs(status.jobs) : [];
  const found = recent.filter((job) => matchesSearch(job, search));
  const shown = shownConnection(status, connection);
  const setupLocked = busy || enabled;

  // An ended card (a request that just left "Needs your attention") keeps its place and height, without
  // its buttons.
  const card = (job: Job, isLive: boolean, ended: ShownCard | null = null) => (
    <li
      key={job.id}
      className="agent-card"
      data-state={ended ? "ended" : job.state}
      data-outcome={ended?.outcome}
      data-job={isLive && !ended ? job.id : undefined}
      style={ended ? { minHeight: heightOf(job.id) } : undefined}
    >
      <p className="agent-card__title">
        <strong><Marked text={job.hostLabel} /> ·</strong> {kindLabel(job)}
        <span className="agent-card__state">{ended ? endedStateLabel(ended.outcome) : stateLabel(job.state)}</span>
      </p>
      <p className="agent-card__command" title={requestText(job)}>
        <Marked text={requestSummary(job)} command />
      </p>
      <p className="agent-hint">
        {jobTab(job, tabNames) ? <Marked text={`${jobTab(job, tabNames)} · `} /> : null}
        {createdLine(job)}
        {cardExitLine(job) ? ` · ${cardExitLine(job)}` : ""}
      </p>
      {isLive && !ended && job.state === "pending" ? (
        <>
          <div className="agent-card__actions">
            <Button variant="primary" size="small" disabled={deciding} {...{ [AIMED_ATTRIBUTE]: "" }} onClick={(event) => {
                if (aimed(event)) void decide(job, true);
              }}>
              {`Approve ${kindLabel(job)}`}
            </Button>
            <Button size="small" disabled={deciding} {...{ [AIMED_ATTRIBUTE]: "" }} onClick={(event) => {
                if (aimed(event)) void decide(job, false);
              }}>
              Deny
            </Button>
            <span className="agent-card__size">{requestSize(requestText(job))}</span>
            <RequestEnd text={requestText(job)} />
          </div>
          <p className="agent-hint">Review the target and full request below. Approval happens here in the SSH app.</p>
        </>
      ) : null}
      {isLive && !ended && job.state === "running" ? (
        <div className="agent-card__actions">
          <Button size="small" disabled={busy} onClick={() => void cancel(job)}>
            Cancel request
          </Button>
        </div>
      ) : null}
      {job.result && !ended ? (
        <div className="agent-card__actions">
          <Button size="small" disabled={busy} onClick={() => void viewResult(job)}>
            View result
          </Button>
        </div>
      ) : null}
      <FullRequest job={job} open={isLive && job.state === "pending"} />
      <ErrorLine text={job.error ?? ""} />
    </li>
  );

  return (
    <Dialog title="Agent access" busy={busy} onClose={onClose} className="agent-dialog">
      {!status ? (
        <p className="agent-hint" aria-busy="true">
          Loading agent access…
        </p>
      ) : (
        <div className="agent-summary">
          <p className="agent-summary__count">{approvalLine(pendingCount(status.jobs))}</p>
          <p className="agent-hint">{accessLine(status.enabled)}</p>
        </div>
      )}
      <ErrorLine text={error} ref={refused.ref} />
      <NoticeLine text={notice} className="agent-notice" />
      {status ? (
        <>
          <details className="agent-section" open={setupOpen ?? false} onToggle={(event) => setSetupOpen((event.target as HTMLDetailsElement).open)}>
            <summary>Agent connection &amp; permissions</summary>
            <p className="agent-hint">
              Connect an AI app that supports local MCP over HTTP. SSH credentials stay in your vault. Locking revokes access; saved results remain available after unlock.
            </p>
            <fieldset className="agent-hosts">
              <legend>Allowed hosts</legend>
              {hosts.length === 0 ? <p className="agent-hint">Add a saved host first.</p> : null}
              {hosts.map((host) => (
                <Check
                  key={host.id}
                  label={`${host.label} · ${host.address}`}
                  checked={config.hostIds.includes(host.id)}
                  disabled={setupLocked}
                  onChange={(granted) => {
                    configTouched.current = true;
                    setConfig((current) => toggleHost(current, host.id, granted));
                  }}
                />
              ))}
            </fieldset>
            <Check
              label="Allow reading remote files on these hosts"
              checked={config.readFiles}
              disabled={setupLocked}
              onChange={(readFiles) => {
                configTouched.current = true;
                setConfig((current) => ({ ...current, readFiles }));
              }}
            />
            <Check
              label="Allow reading the shared library and items linked to these hosts"
              checked={config.readLibrary}
              disabled={setupLocked}
              onChange={(readLibrary) => {
                configTouched.current = true;
                setConfig((current) => ({ ...current, readLibrary }));
              }}
            />
            <p className="agent-hint">Commands, new connections and saving notes each require your approval here. Remote files and notes may contain sensitive information.</p>
            <div className="agent-card__actions">
              {enabled ? (
                <Button variant="danger" disabled={busy} onClick={() => void stop()}>
                  Stop &amp; revoke access
                </Button>
              ) : (
                <Button variant="primary" disabled={busy || config.hostIds.length === 0} onClick={() => void enable()}>
                  Enable local MCP access
                </Button>
              )}
            </div>
            {shown ? (
              <ConnectionSettings text={connectionSettings(shown)} onCopy={(text) => void copy(text)} />
            ) : null}
          </details>
          <section ref={attentionRef} className="agent-section" aria-label="Requests needing attention">
            <h3>{`Needs your attention (${attention.length})`}</h3>
            {attention.length === 0 ? <p className="agent-hint">No requests are waiting or running.</p> : null}
            {cards.length > 0 ? <ul className="agent-list">{cards.map((shown) => card(shown.job, true, shown.ended ? shown : null))}</ul> : null}
          </section>
          <section className="agent-section" aria-label="Recent requests & saved results">
            <h3>Recent requests &amp; saved results</h3>
            <p className="agent-hint">
              Saved on this device in your encrypted vault, including after access ends or the app restarts. Saved history keeps up to 50 requests; older entries are removed at the storage limit. Long saved output may be shortened.
            </p>
            <Field label="Search host or command" type="search" maxLength={SEARCH_MAX} value={search} onChange={(event) => setSearch(event.target.value)} />
            {found.length === 0 ? (
              <p className="agent-hint">{recent.length === 0 ? "No saved requests yet." : "No matching requests."}</p>
            ) : (
              <ul className="agent-list">{found.map((job) => card(job, false))}</ul>
            )}
            {confirmClear ? (
              <div className="agent-confirm" role="alertdialog" aria-label="Clear saved history">
                <p>This removes completed and ended requests from this device’s history. Pending or running requests remain. Existing vault backups are unchanged.</p>
                <div className="agent-card__actions">
                  <Button disabled={busy} onClick={() => setConfirmClear(false)}>
                    Keep history
                  </Button>
                  <Button variant="danger" disabled={busy} onClick={() => void clearHistory()}>
                    Clear saved history now
                  </Button>
                </div>
              </div>
            ) : (
              <div className="agent-card__actions">
                <Button size="small" disabled={busy} onClick={() => setConfirmClear(true)}>
                  Clear saved history…
                </Button>
              </div>
            )}
          </section>
        </>
      ) : null}
    </Dialog>
  );
}

// The end of the request beside its size, so that what it finally asks is read where it is decided.
function RequestEnd({ text }: { text: string }) {
  const end = requestEnd(text);
  if (end === null) return null;
  return (
    <span className="agent-card__end">
      last line <code><Marked text={end} command /></code>
    </span>
  );
}

// A request waiting for approval shows what it asks for open; the others keep it folded.
function FullRequest({ job, open }: { job: Job; open: boolean }) {
  const label = `Full request for ${job.hostLabel}`;
  const text = (
    <pre>
      {requestPieces(requestText(job)).map((piece, index) =>
        piece.kind === "text" ? (
          <Marked key={index} text={piece.text} command />
        ) : (
          <span key={index} className="tv-format-mark" title="Blank lines">
            {blankLinesMark(piece.lines)}
          </span>
        ),
      )}
    </pre>
  );
  if (!open)
    return (
      <details className="agent-card__request">
        <summary>{label}</summary>
        {text}
      </details>
    );
  const labelId = `agent-request-${job.id}`;
  return (
    <section className="agent-card__request" aria-labelledby={labelId}>
      <p id={labelId} className="agent-card__request-label">
        {label}
      </p>
      {text}
    </section>
  );
}

function ConnectionSettings({ text, onCopy }: { text: string; onCopy: (text: string) => void }) {
  return (
    <div className="agent-connection">
      <label className="tv-field__label" htmlFor="agent-mcp-settings">
        MCP connection settings
      </label>
      <textarea id="agent-mcp-settings" className="tv-textarea tv-textarea--mono" rows={8} readOnly spellCheck={false} value={text} onFocus={(event) => event.target.select()} />
      <p className="agent-hint">This access token is shown until this panel closes. It is never saved with history. Add it only to your chosen AI app.</p>
      <div className="agent-card__actions">
        <Button onClick={() => onCopy(text)}>Copy connection settings</Button>
      </div>
    </div>
  );
}

// The cards of "Needs your attention" held steady under the pointer: a request that leaves the list stays
// in its place for a moment, ended (steadyCards), and after the cards changed the decision buttons take
// no click for a short while. Since reading a request can take longer than any such while, a decision
// button also takes a pointer's click only once the pointer has moved onto it where it now is
// (useAimedClicks): a click only ever decides the request the user aimed at.
function useSteadyAttention(list: RefObject<HTMLElement | null>) {
  const [cards, setCards] = useState<ShownCard[]>([]);
  const [settling, setSettling] = useState(true);
  const jobs = useRef<Job[]>([]);
  const heights = useRef(new Map<string, number>());

  const adoptJobs = useCallback((next: Job[]) => {
    jobs.current = next;
    setCards((previous) => steadyCards(previous, attentionJobs(next), next, Date.now()));
  }, []);

  // An ended card leaves once its moment is over.
  useEffect(() => {
    const ends = cards.filter((card) => card.ended).map((card) => card.endedAt + ENDED_CARD_MS);
    if (ends.length === 0) return;
    const timer = setTimeout(
      () => setCards((previous) => steadyCards(previous, attentionJobs(jobs.current), jobs.current, Date.now())),
      Math.max(0, Math.min(...ends) - Date.now()),
    );
    return () => clearTimeout(timer);
  }, [cards]);

  // Set before the changed cards are painted, so no frame shows them clickable.
  const layout = cardLayout(cards);
  useLayoutEffect(() => {
    setSettling(true);
    const timer = setTimeout(() => setSettling(false), DECISION_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [layout]);

  useLayoutEffect(() => {
    for (const element of list.current?.querySelectorAll<HTMLElement>(".agent-card[data-job]") ?? [])
      heights.current.set(element.dataset.job!, element.offsetHeight);
  });

  const heightOf = (id: string) => heights.current.get(id);
  return { cards, settling, adoptJobs, heightOf };
}
