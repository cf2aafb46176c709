// What the workspace shows before any session or editor document exists.
import { Button } from "../../ui/Button";
import { Icon } from "../../ui/Icon";

export function EmptyWorkspace({
  hasHosts,
  onAddHost,
  onQuickConnect,
  actionRef,
}: {
  hasHosts: boolean;
  onAddHost: () => void;
  onQuickConnect: () => void;
  actionRef?: React.Ref<HTMLButtonElement>;
}) {
  return (
    <section className="workspace__empty">
      <span className="workspace__empty-icon" aria-hidden="true">
        <Icon id="terminal" size={24} />
      </span>
      {hasHosts ? (
        <>
          <h2>Ready to connect</h2>
          <p>Choose a host from your library to open a secure session.</p>
        </>
      ) : (
        <>
          <h2>Add your first connection</h2>
          <p>Add your first host. Your credentials stay encrypted in your vault.</p>
        </>
      )}
      <div className="workspace__empty-actions">
        <Button ref={actionRef} variant="primary" icon="plus" onClick={onAddHost}>
          Add a host
        </Button>
        <Button variant="secondary" icon="zap" onClick={onQuickConnect}>
          Quick connect
        </Button>
      </div>
      <p className="workspace__hint">Quick connect opens a session without saving a host.</p>
      <ul className="workspace__features">
        <li>
          <Icon id="terminal" /> SSH terminal
        </li>
        <li>
          <Icon id="folder" /> SFTP files
        </li>
        <li>
          <Icon id="key-round" /> Your keys
        </li>
      </ul>
    </section>
  );
}
