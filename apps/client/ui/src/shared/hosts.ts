import type { Host } from "../api/records";
import { addressBeforePort } from "./endpoint";

// The sidebar's host list: the hosts of the selected group (all when none) whose label, address, user name
// and tags, joined by spaces and lower-cased, contain the lower-cased search text.
export function filterHosts(hosts: Host[], groupId: string | null, search: string): Host[] {
  const needle = search.toLowerCase();
  return hosts.filter((host) => {
    if (groupId !== null && host.groupId !== groupId) return false;
    const haystack = [host.label, host.address, host.username, ...host.tags].join(" ").toLowerCase();
    return haystack.includes(needle);
  });
}

// "user@address", with ":port" only when the port is set and not 22.
export function hostTarget(host: Host): string {
  return hostAddress(host) + hostPort(host);
}

// "user@address", the address in brackets when a port follows it (see hostPort).
export function hostAddress(host: Host): string {
  return `${host.username}@${hostPort(host) ? addressBeforePort(host.address) : host.address}`;
}

// ":port" when the port is set and not 22, else nothing.
export function hostPort(host: Host): string {
  return host.port !== null && host.port !== 22 ? `:${host.port}` : "";
}
