// The tunnels panel: the session's port forwards, polled while shown, and the form that opens one.
import { useEffect, useRef, useState } from "react";
import type { CommandArgs } from "../../api/commands";
import { callCommand } from "../../api/shell";
import { Button } from "../../ui/Button";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";
import { useReveal } from "../../ui/useReveal";
import { usePreferencesInForce } from "../settings/preferencesInForce";
import {
  initialTunnelForm, TUNNEL_LIMIT, tunnelListener, tunnelRequest, tunnelsFooter, tunnelState, tunnelTarget,
  updateTunnelForm,
  type TunnelCommand, type TunnelForm, type TunnelKind, type TunnelView,
} from "./tunnels";

const POLL_MS = 1000;

function NumberField({ label, value, onText, min, hint }: {
  label: string; value: string; onText: (text: string) => void; min: number; hint?: string;
}) {
  return (
    <label className="tv-field">
      <span className="tv-field__label">{label}</span>
      <input type="number" inputMode="numeric" min={min} max={65535} value={value}
             onChange={(event) => onText(event.target.value)} />
      {hint ? <span className="tv-field__hint">{hint}</span> : null}
    </label>
  );
}

export function TunnelsPanel({ sessionId, connected }: { sessionId: string; connected: boolean }) {
  const [tunnels, setTunnels] = useState<TunnelView[]>([]);
  const [form, setForm] = useState<TunnelForm>(initialTunnelForm);
  const [busy, setBusy] = useState(false);
  // An action's refusal stays until the form changes or another action runs; the list poll's own failure
  // goes with its next success, and never replaces an action's sentence.
  const [actionError, setActionError] = useState("");
  const [pollError, setPollError] = useState("");
  const preferences = usePreferencesInForce();
  // A newer call or an action makes older replies void.
  const generation = useRef(0);
  const acting = useRef(false);

  // A tunnel just opened gets its card, under the long form, brought into view.
  const [openedId, setOpenedId] = useState<string | null>(null);
  const opened = useReveal<HTMLLIElement>();
  // A refusal under the long form is brought into view too.
  const refused = useReveal<HTMLDivElement>();

  // The rows now shown, or null when this reply did not count.
  const fetchList = async (): Promise<TunnelView[] | null> => {
    const mine = ++generation.current;
    try {
      const rows = await callCommand("tunnel_list", { id: sessionId });
      if (mine !== generation.current) return null;
      setTunnels(rows);
      setPollError("");
      return rows;
    } catch (e) {
      if (mine === generation.current) setPollError(e instanceof Error ? e.message : String(e));
      return null;
    }
  };

  useEffect(() => {
    let stopped = false;
    let timer = 0;
    const loop = async () => {
      if (stopped) return;
      if (!acting.current) await fetchList();
      if (!stopped) timer = window.setTimeout(() => void loop(), POLL_MS);
    };
    void loop();
    return () => {
      stopped = true;
      generation.current += 1;
      window.clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  // The rows fetched after a successful command, else null.
  const act = async <N extends TunnelCommand | "tunnel_close">(command: N, args: CommandArgs<N>): Promise<TunnelView[] | null> => {
    acting.current = true;
    generation.current += 1;
    setBusy(true);
    setActionError("");
    let done = false;
    try {
      await callCommand(command, args);
      done = true;
    } catch (e) {
      setActionError(e instanceof Error ? e.message : String(e));
      refused.reveal();
    } finally {
      acting.current = false;
      setBusy(false);
    }
    const rows = await fetchList();
    return done ? rows : null;
  };

  const submit = async () => {
    const request = tunnelRequest(sessionId, form);
    setForm((current) => ({ ...current, allowExposure: false }));
    if ("refusal" in request) {
      setActionError(request.refusal);
      return;
    }
    const known = new Set(tunnels.map((t) => t.id));
    const added = (await act(request.command, request.args))?.find((t) => !known.has(t.id));
    if (added) {
      setOpenedId(added.id);
      opened.reveal();
    }
  };

  const change = (patch: Partial<TunnelForm>) => {
    setActionError("");
    setForm((current) => updateTunnelForm(current, patch));
  };
  const remote = form.kind === "remote";
  const full = tunnels.length >= TUNNEL_LIMIT;

  return (
    <section className="tunnels-panel" aria-label="SSH tunnels">
      <header className="tunnels-panel__heading">
        <h2>SSH tunnels</h2>
        <span>{tunnels.length} / {TUNNEL_LIMIT}</span>
      </header>
      <form onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}>
        <label className="tv-field">
          <span className="tv-field__label">Tunnel type</span>
          <select value={form.kind} onChange={(event) => change({ kind: event.target.value as TunnelKind })}>
            <option value="local">Forward one service</option>
            <option value="socks5">SOCKS5 proxy</option>
            <option value="remote">Listen on the server</option>
          </select>
        </label>
        <p className="tv-field__hint">
          {remote
            ? "The listener runs on the SSH server. Its bind IP determines who can reach it."
            : "Reach a service through this SSH connection. The listener is available only on this device."}
        </p>
        {form.kind === "socks5" ? (
          <p>
            Configure a local application to use this SOCKS5 proxy. Destinations and names are sent through SSH.
            Supports TCP connections; no proxy password. This does not change your device’s proxy settings.
          </p>
        ) : null}
        {remote ? (
          <>
            <p>
              Listen on the SSH server and send TCP connections to a service on this device. Use 127.0.0.1 to keep the
              server listener private. The server’s policy controls which addresses are allowed.
            </p>
            <label className="tv-field">
              <span className="tv-field__label">Server bind IP</span>
              <input required maxLength={45} value={form.bindAddress}
                     onChange={(event) => change({ bindAddress: event.target.value })} />
            </label>
            <NumberField label="Server port" min={0} value={form.bindPort} onText={(t) => change({ bindPort: t })}
                         hint="Use 0 to let the server choose an available port." />
            <Check label="Allow a non-loopback bind. This may expose this device’s destination service to other people who can reach the server."
                   checked={form.allowExposure} onChange={(allowExposure) => setForm({ ...form, allowExposure })} />
          </>
        ) : (
          <NumberField label="Local port" min={0} value={form.localPort} onText={(t) => change({ localPort: t })}
                       hint="Use 0 to choose an available port." />
        )}
        {form.kind !== "socks5" ? (
          <>
            <label className="tv-field">
              <span className="tv-field__label">{remote ? "Destination on this device" : "Destination on the server"}</span>
              <input required maxLength={253} value={form.destination}
                     onChange={(event) => change({ destination: event.target.value })} />
              <span className="tv-field__hint">
                {remote ? "127.0.0.1 means this device, not the SSH server." : "127.0.0.1 means the SSH server itself."}
              </span>
            </label>
            <NumberField label="Destination port" min={1} value={form.destinationPort}
                         onText={(t) => change({ destinationPort: t })} />
          </>
        ) : null}
        <Button type="submit" variant="primary" disabled={busy || full || !connected}>
          {busy ? "Updating…" : remote ? "Open server listener" : "Open tunnel"}
        </Button>
      </form>
      <div ref={refused.ref}>
        <ErrorLine text={actionError || pollError} />
      </div>
      {tunnels.length === 0 ? <p className="tunnels-panel__empty">No tunnels for this connection.</p> : null}
      <ul className="tunnels-panel__list">
        {tunnels.map((t) => (
          <li key={t.id} ref={t.id === openedId ? opened.ref : undefined} className="tunnel-card">
            <strong className="mono">{tunnelListener(t)}</strong>
            <span>{tunnelTarget(t)}</span>
            <span>{tunnelState(t)}</span>
            {t.lastError ? <span className="error">{t.lastError}</span> : null}
            <Button size="small" disabled={busy} onClick={() => void act("tunnel_close", { id: sessionId, tunnelId: t.id })}>
              Close tunnel {t.localPort}
            </Button>
          </li>
        ))}
      </ul>
      <footer className="tunnels-panel__footer">{tunnelsFooter(preferences?.disconnectOnLock ?? null)}</footer>
    </section>
  );
}
