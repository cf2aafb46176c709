// The screen tests' handle on the fake core (fake-shell.js), which it puts on the page beside the shell's
// own globals (src/api/shell.ts); only the fake's type check reads this.
import "../../src/api/shell";

declare global {
  interface Window {
    __tolvaneTest?: object;
  }
}
