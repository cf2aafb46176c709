// The tunnels panel's form and cards: which command a form calls, and how a tunnel row reads.
import type { CommandArgs } from "../../api/commands";
import { STAYS_CONNECTED } from "../settings/settings";
import type { TunnelKind, TunnelView } from "../../api/records";
import { addressPort } from "../../shared/endpoint";
export type { TunnelKind, TunnelView } from "../../api/records";

export const TUNNEL_LIMIT = 4;

export interface TunnelForm {
  kind: TunnelKind;
  localPort: string;
  bindAddress: string;
  bindPort: string;
  destination: string;
  destinationPort: string;
  allowExposure: boolean;
}

export const initialTunnelForm: TunnelForm = {
  kind: "local",
  localPort: "0",
  bindAddress: "127.0.0.1",
  bindPort: "0",
  destination: "127.0.0.1",
  destinationPort: "22",
  allowExposure: false,
};

// The exposure check resets whenever what it vouched for changes.
const EXPOSURE_FIELDS: (keyof TunnelForm)[] = ["kind", "bindAddress", "bindPort", "destination", "destinationPort"];

export function updateTunnelForm(form: TunnelForm, change: Partial<TunnelForm>): TunnelForm {
  const next = { ...form, ...change };
  if (EXPOSURE_FIELDS.some((key) => key in change && change[key] !== form[key])) next.allowExposure = false;
  return next;
}

function port(text: string, min: number): number | null {
  if (!/^\d{1,5}$/.test(text.trim())) return null;
  const value = Number(text.trim());
  return value >= min && value <= 65535 ? value : null;
}

export type TunnelCommand = "tunnel_open" | "tunnel_open_socks" | "tunnel_open_remote";
export type TunnelRequest = { [N in TunnelCommand]: { command: N; args: CommandArgs<N> } }[TunnelCommand];

// The command and arguments of a submitted form, or the reason it cannot be sent.
export function tunnelRequest(id: string, form: TunnelForm): TunnelRequest | { refusal: string } {
  if (form.kind === "socks5") {
    const localPort = port(form.localPort, 0);
    if (localPort === null) return { refusal: "Enter a local port from 0 to 65535." };
    return { command: "tunnel_open_socks", args: { id, localPort } };
  }
  const destinationPort = port(form.destinationPort, 1);
  if (destinationPort === null) return { refusal: "Enter a destination port from 1 to 65535." };
  const destination = form.destination.trim();
  if (destination === "") return { refusal: "Enter a destination." };
  if (form.kind === "remote") {
    const bindPort = port(form.bindPort, 0);
    if (bindPort === null) return { refusal: "Enter a server port from 0 to 65535." };
    const bindAddress = form.bindAddress.trim();
    if (bindAddress === "") return { refusal: "Enter the server bind IP." };
    return {
      command: "tunnel_open_remote",
      args: { id, bindAddress, bindPort, deviceAddress: destination, devicePort: destinationPort,
              allowExposure: form.allowExposure },
    };
  }
  const localPort = port(form.localPort, 0);
  if (localPort === null) return { refusal: "Enter a local port from 0 to 65535." };
  return { command: "tunnel_open", args: { id, localPort, remoteAddress: destination, remotePort: destinationPort } };
}


export function tunnelListener(t: TunnelView): string {
  return `${t.kind === "remote" ? "Server " : "Device "}${addressPort(t.localAddress, t.localPort)}`;
}

export function tunnelTarget(t: TunnelView): string {
  if (t.kind === "socks5") return "SOCKS5 · TCP proxy";
  return `to ${t.kind === "remote" ? "this device " : "server "}${addressPort(t.remoteAddress, t.remotePort)}`;
}

export function tunnelState(t: TunnelView): string {
  return `${t.listening ? "Listening" : "Stopped"} · ${t.activeConnections} active`;
}

// The footer: what ends the tunnels, as the lock preference in force makes it (nothing about locking
// while that is unknown).
export function tunnelsFooter(disconnectOnLock: boolean | null): string {
  const ending =
    disconnectOnLock === true
      ? "Closing the connection or locking the vault stops them."
      : disconnectOnLock === false
        ? `Closing the connection stops them. ${STAYS_CONNECTED}`
        : "Closing the connection stops them.";
  return `Tunnels keep running when this panel is hidden. ${ending} A refused or unconfirmed remote request closes the SSH connection to prevent an unknown listener remaining open. Saved presets are coming later.`;
}
