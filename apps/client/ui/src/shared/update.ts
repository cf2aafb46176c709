// The update install sequence seen from the page: download, push the editor drafts, install.

export const UPDATE_FAILED = "Update failed: ";

export interface UpdateSteps {
  call: (command: "app_download_update" | "app_install_update") => Promise<unknown>;
  editorFlush: (() => Promise<void>) | null;
  setAppError: (text: string) => void;
}

// Rejects with the failure text after setting the application error, so the updates section shows it too.
export async function installUpdate(steps: UpdateSteps): Promise<void> {
  try {
    await steps.call("app_download_update");
    if (steps.editorFlush) await steps.editorFlush();
    await steps.call("app_install_update");
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error);
    steps.setAppError(UPDATE_FAILED + text);
    throw new Error(text);
  }
}
