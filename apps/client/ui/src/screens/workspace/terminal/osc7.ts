// The shell's working-directory report (OSC 7, "file://host/path"). It comes from whatever runs on the remote
// side, so it is believed only when it names this session's host and a plain absolute path.

const MAX_PATH = 4096;
const CONTROL = /[\u0000-\u001f\u007f]/;

function hostOf(address: string): string {
  return address.toLowerCase().replace(/^\[(.*)\]$/, "$1");
}

// The URL parser turns "file://localhost/..." into an empty host; the report still named localhost.
function reportedHost(url: URL, report: string): string {
  if (url.hostname === "" && /^file:\/\/localhost\//i.test(report)) return "localhost";
  return hostOf(url.hostname);
}

export function directoryFromReport(report: string, address: string): string | null {
  let url: URL;
  try {
    url = new URL(report);
  } catch {
    return null;
  }
  if (url.protocol !== "file:") return null;
  if (reportedHost(url, report) !== hostOf(address)) return null;
  // The parser drops a bare "?" or "#", so their presence is checked in the raw text as well.
  if (url.search !== "" || url.hash !== "" || /[?#]/.test(report)) return null;
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    return null;
  }
  if (!path.startsWith("/") || path.length > MAX_PATH || CONTROL.test(path)) return null;
  return path;
}
