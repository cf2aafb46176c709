import { describe, expect, it } from "vitest";
import { closedBanner } from "../../src/screens/workspace/terminal/closedBanner";
import { CONNECTION_LOST, footerStatus } from "../../src/screens/workspace/tabs";

const LOST = "Connection lost: no answer from the server";
const REFUSED = "Server refused or did not confirm remote forwarding; SSH connection closed";

// How the end of a session is told: a failure the terminal reported is the end's account, said as a failure;
// a plain end says how it ended, with the row's reason when there is one.
describe("the closed banner", () => {
  it.each([
    ["running", "", "", null, null],
    ["a plain exit", "Session ended · exit 0.", "", null, { text: "Session ended · exit 0.", failure: false }],
    ["a failure, then the end", "Session ended.", LOST, LOST, { text: LOST, failure: true }],
    ["a failure before its end", LOST, LOST, null, { text: LOST, failure: true }],
    ["an end the row explains", "Session ended.", "", REFUSED, { text: `Session ended. ${REFUSED}`, failure: true }],
    ["a stop the row repeats", "Session ended.", "", "Session ended.", { text: "Session ended.", failure: false }],
  ] as const)("%s", (_case, stopMessage, failure, endedBecause, expected) => {
    expect(closedBanner(stopMessage, failure, endedBecause)).toEqual(expected);
  });
});

describe("the footer of a closed session", () => {
  it.each([
    ["closed", null, "Session ended."],
    ["closed", LOST, CONNECTION_LOST],
    ["failed", "SSH authentication rejected", "Connection failed."],
    ["connected", null, "Connected · SSH"],
  ] as const)("%s with error %s", (status, error, said) => {
    expect(footerStatus({ status, error })).toBe(said);
  });
});
