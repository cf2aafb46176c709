import { callCommand } from "../api/shell";
import type { Host, Snapshot } from "../api/records";
import type { SideScreen } from "./Sidebar";
import { GroupEditor } from "../screens/hosts/GroupEditor";
import { HostEditor } from "../screens/hosts/HostEditor";
import { ImportExport } from "../screens/hosts/ImportExport";
import { QuickConnect } from "../screens/hosts/QuickConnect";
import type { QuickConnectRequest } from "../screens/hosts/rules";

// The host library's dialogs, one at a time, as the sidebar and the empty workspace ask for them.
export function HostScreens({
  screen,
  host,
  snapshot,
  adoptSnapshot,
  setAppError,
  setAppNotice,
  onClose,
  onQuickConnect = startQuickSession,
}: {
  screen: SideScreen | null;
  host: Host | null;
  snapshot: Snapshot;
  adoptSnapshot: (snapshot: Snapshot) => void;
  setAppError: (text: string) => void;
  setAppNotice?: (text: string) => void;
  onClose: () => void;
  // The workspace opens the session; until it takes the request, the command is called here.
  onQuickConnect?: (request: QuickConnectRequest) => Promise<void>;
}) {
  switch (screen) {
    case "hostEditor":
      return <HostEditor key={host?.id ?? ""} host={host} snapshot={snapshot} adoptSnapshot={adoptSnapshot} setAppError={setAppError} onClose={onClose} />;
    case "groupEditor":
      return <GroupEditor snapshot={snapshot} adoptSnapshot={adoptSnapshot} onClose={onClose} />;
    case "quickConnect":
      return <QuickConnect identities={snapshot.identities} onConnect={onQuickConnect} onClose={onClose} />;
    case "importExport":
      return <ImportExport adoptSnapshot={adoptSnapshot} onClose={onClose} onNotice={setAppNotice} />;
    default:
      return null;
  }
}

async function startQuickSession(request: QuickConnectRequest): Promise<void> {
  await callCommand("session_quick_start", { ...request });
}
