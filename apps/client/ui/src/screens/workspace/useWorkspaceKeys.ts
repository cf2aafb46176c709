// The workspace's keys and menu dismissal: outside dialogs and composition the shortcut P opens the file
// finder and Ctrl+PageUp/PageDown switch tabs; Escape and presses outside close the workspace menus.
import { useEffect } from "react";
import { isFinderShortcut } from "../files/finder";
import { adjacentTab, tabSwitchStep, type SessionView } from "./tabs";

export interface WorkspaceKeys {
  menus: React.RefObject<HTMLDetailsElement | null>[];
  viewsRef: React.RefObject<SessionView[]>;
  activeRef: () => string;
  openFinder: () => void;
  selectTab: (id: string) => void;
}

export function useWorkspaceKeys({ menus, viewsRef, activeRef, openFinder, selectTab }: WorkspaceKeys) {
  useEffect(() => {
    const closeMenus = (restoreFocus: boolean) => {
      for (const menu of menus.map((ref) => ref.current)) {
        if (menu?.open) {
          menu.open = false;
          if (restoreFocus) menu.querySelector("summary")?.focus();
        }
      }
    };
    const onKey = (event: KeyboardEvent) => {
      if (document.querySelector("dialog[open]") || event.isComposing) return;
      if (event.key === "Escape") return closeMenus(true);
      if (isFinderShortcut(event)) {
        event.preventDefault();
        event.stopPropagation();
        openFinder();
        return;
      }
      const step = tabSwitchStep(event);
      if (step === null) return;
      const next = adjacentTab(viewsRef.current, activeRef(), step);
      if (!next) return;
      event.preventDefault();
      event.stopPropagation();
      selectTab(next);
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!menus.some((ref) => ref.current?.contains(target))) closeMenus(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer);
    };
    // The refs and the finder's opener are stable; the effect follows the tab selection like before.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectTab]);
}
