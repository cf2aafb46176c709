// The disclosures and the conflict list of a configured sync service.
import { useState } from "react";
import { Button } from "../../ui/Button";
import { ErrorLine } from "../../ui/ErrorLine";
import { Field } from "../../ui/Field";
import {
  conflictTexts,
  DEVICE_ID_PATTERN,
  expiryText,
  FINGERPRINT_PATTERN,
  matchesPattern,
  type ConflictView,
  type PendingEnrollment,
  type SyncView,
} from "./sync";

const HEX_INPUT = { spellCheck: false, autoCapitalize: "off", autoCorrect: "off", autoComplete: "off" } as const;

export function RotateDisclosure({ enabled, onRotate }: { enabled: boolean; onRotate: () => void }) {
  return (
    <details className="sync-disclosure">
      <summary>Rotate encryption key</summary>
      <p className="sync-hint">
        Creates a new key for future sync data and delivers it only to approved devices. Earlier history stays available.
        Reauthenticate first if your verification is more than five minutes old.
      </p>
      <div>
        <Button disabled={!enabled} onClick={onRotate}>
          Rotate sync encryption key
        </Button>
      </div>
    </details>
  );
}

export interface PairProps {
  view: SyncView;
  canLoad: boolean;
  disabled: boolean;
  requests: PendingEnrollment[] | null;
  requestsError: string;
  onLoad: () => void;
  onApprove: (request: PendingEnrollment, fingerprint: string) => void;
}

export function PairDisclosure({ view, canLoad, disabled, requests, requestsError, onLoad, onApprove }: PairProps) {
  return (
    <details className="sync-disclosure">
      <summary>Pair another device</summary>
      <p className="sync-hint">
        Enter this service address, vault ID and authorization key on the new device, sign in and request approval. Then
        compare its request fingerprint below.
      </p>
      <Field label="Vault ID" readOnly className="sync-hex" value={view.vaultId} />
      <Field label="Vault authorization key" readOnly className="sync-hex" value={view.rootPublicKey} />
      <Field label="This device ID" readOnly className="sync-hex" value={view.deviceId} />
      {view.enrollmentFingerprint ? (
        <Field label="This device’s approval fingerprint" readOnly className="sync-hex" value={view.enrollmentFingerprint} />
      ) : null}
      <div>
        <Button disabled={!canLoad} onClick={onLoad}>
          Load approval requests
        </Button>
      </div>
      <ErrorLine text={requestsError} />
      {requests ? (
        <ul className="sync-requests" aria-label="Approval requests">
          {requests.map((request) => (
            <ApprovalRequest key={request.requestId} request={request} disabled={disabled} onApprove={onApprove} />
          ))}
        </ul>
      ) : null}
    </details>
  );
}

function ApprovalRequest({
  request,
  disabled,
  onApprove,
}: {
  request: PendingEnrollment;
  disabled: boolean;
  onApprove: (request: PendingEnrollment, fingerprint: string) => void;
}) {
  const [fingerprint, setFingerprint] = useState("");
  return (
    <li className="sync-request">
      <form
        className="sync-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (matchesPattern(fingerprint, FINGERPRINT_PATTERN)) onApprove(request, fingerprint);
        }}
      >
        <p className="sync-request__device">Device {request.deviceId}</p>
        <p className="sync-hint">Expires {expiryText(request.expiresAt)}</p>
        <Field
          label="Fingerprint shown on that device"
          required
          pattern={FINGERPRINT_PATTERN}
          className="sync-hex"
          {...HEX_INPUT}
          value={fingerprint}
          disabled={disabled}
          onChange={(event) => setFingerprint(event.target.value)}
        />
        <div>
          <Button type="submit" variant="primary" disabled={disabled}>
            Approve compared device
          </Button>
        </div>
      </form>
    </li>
  );
}

export function ConflictSection({
  conflicts,
  disabled,
  onResolve,
}: {
  conflicts: ConflictView[];
  disabled: boolean;
  onResolve: (index: number, remote: boolean) => void;
}) {
  return (
    <section className="sync-conflicts" aria-label="Sync conflicts">
      <h3>Sync conflicts</h3>
      <p className="sync-conflicts__lead">Choose the changes to keep</p>
      <p className="sync-hint">Both versions are saved in your encrypted vault. Other merged fields are kept.</p>
      <ul>
        {conflicts.map((conflict, index) => {
          const texts = conflictTexts(conflict);
          return (
            <li key={`${conflict.collection}/${conflict.id}/${index}`} className="sync-conflict">
              <p className="sync-conflict__title">{texts.title}</p>
              <p className="sync-hint">{texts.detail}</p>
              <dl>
                <dt>This device:</dt>
                <dd>{texts.local}</dd>
                <dt>Remote:</dt>
                <dd>{texts.remote}</dd>
              </dl>
              <div className="sync-actions">
                <Button disabled={disabled} onClick={() => onResolve(index, false)}>
                  {texts.keepLocal}
                </Button>
                <Button disabled={disabled} onClick={() => onResolve(index, true)}>
                  {texts.keepRemote}
                </Button>
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function RemoveDeviceDisclosure({ enabled, onRevoke }: { enabled: boolean; onRevoke: (deviceId: string) => void }) {
  const [deviceId, setDeviceId] = useState("");
  return (
    <details className="sync-disclosure">
      <summary>Remove a device</summary>
      <p className="sync-hint">
        Revocation blocks future access to your service. It cannot erase downloaded data. Removing a device also rotates the
        encryption key for future sync data. This does not replace SSH passwords or SSH keys already copied to that device.
      </p>
      <form
        className="sync-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (matchesPattern(deviceId, DEVICE_ID_PATTERN)) onRevoke(deviceId);
        }}
      >
        <Field
          label="Device ID to revoke"
          required
          pattern={DEVICE_ID_PATTERN}
          className="sync-hex"
          {...HEX_INPUT}
          value={deviceId}
          disabled={!enabled}
          onChange={(event) => setDeviceId(event.target.value)}
        />
        <div>
          <Button type="submit" variant="danger" disabled={!enabled}>
            Remove device and rotate encryption key
          </Button>
        </div>
      </form>
    </details>
  );
}
