import { describe, expect, it } from "vitest";
import { addressPort, userAddressPort } from "../../src/shared/endpoint";
import { hostAddress, hostTarget } from "../../src/shared/hosts";
import { endpoint } from "../../src/screens/workspace/tabs";
import { targetOption } from "../../src/screens/library/preview";
import type { Host } from "../../src/api/records";

const host = (address: string, port: number | null): Host =>
  ({ id: "h1", version: 1, label: "alpha", address, port, username: "ci", identityId: null, groupId: null, tags: [], notes: "" }) as Host;

describe("an address followed by a port", () => {
  it.each([
    ["10.0.0.5", 22, "10.0.0.5:22"],
    ["db.internal", 2222, "db.internal:2222"],
    ["::1", 57277, "[::1]:57277"],
    ["2001:db8::1", 2222, "[2001:db8::1]:2222"],
    ["fe80::1%eth0", 22, "[fe80::1%eth0]:22"],
  ])("%s with %d is written %s, by every place that writes one", (address, port, written) => {
    expect(addressPort(address, port)).toBe(written);
    expect(userAddressPort("ci", address, port)).toBe(`ci@${written}`);
    expect(endpoint({ address, port })).toBe(written);
    expect(targetOption({ id: "s1", hostId: "h1", label: "alpha (2)", address, port })).toBe(`alpha (2) · ${written}`);
    expect(hostTarget(host(address, port))).toBe(port === 22 ? `ci@${address}` : `ci@${written}`);
  });

  it("a sidebar row brackets the address only where its port is shown", () => {
    expect(hostAddress(host("2001:db8::1", null))).toBe("ci@2001:db8::1");
    expect(hostAddress(host("2001:db8::1", 2222))).toBe("ci@[2001:db8::1]");
  });
});
