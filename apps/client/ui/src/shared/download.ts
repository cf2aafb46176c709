// Saves a text as a browser download; the shell asks where to put it and then tells how it ended.
import { formatSize } from "./sizes";

export interface DownloadOutcome {
  name: string;
  // Where the file went; null when the user cancelled the save dialog or the save failed.
  path: string | null;
  bytes: number | null;
  error: string | null;
}

interface DownloadReports {
  onDownloadSettled?: (handler: (outcome: DownloadOutcome) => void) => () => void;
}

// Resolves with how the download ended, as the shell tells it; null without a shell that tells.
export function saveDownload(text: string, fileName: string, mediaType = "application/octet-stream"): Promise<DownloadOutcome | null> {
  const reports = (typeof window === "undefined" ? undefined : window.__tolvane) as DownloadReports | undefined;
  const settled = new Promise<DownloadOutcome | null>((resolve) => {
    if (typeof reports?.onDownloadSettled !== "function") return resolve(null);
    const stop = reports.onDownloadSettled((outcome) => {
      if (outcome?.name !== fileName) return;
      stop();
      resolve(outcome);
    });
  });
  const url = URL.createObjectURL(new Blob([text], { type: mediaType }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return settled;
}

// What an export says once its file is written: what, where and how large; or why not.
export function exportSentence(what: string, outcome: DownloadOutcome | null): { notice: string } | { error: string } | null {
  if (!outcome) return null;
  if (outcome.error) return { error: outcome.error };
  if (!outcome.path) return { notice: `${what} cancelled. Nothing was written.` };
  const size = outcome.bytes === null ? "" : ` (${formatSize(outcome.bytes)})`;
  return { notice: `${what} written to ${outcome.path}${size}.` };
}
