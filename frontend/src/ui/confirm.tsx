// An in-page confirmation dialog (keyboard reachable, labelled, and the
// same in the native window and in a browser tab).
import { type ReactNode, useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';

interface Pending {
  message: string;
  destructive: boolean;
  returnTo: HTMLElement | null;
  resolve: (ok: boolean) => void;
}
export interface ConfirmOptions {
  // Throws work away: the dialog opens with focus on Cancel, so a stray
  // Enter keeps it.
  destructive?: boolean;
  // Where focus goes back when the dialog closes; by default the element
  // that had focus when it opened.
  returnTo?: HTMLElement | null;
}
const confirmStore = createStore<{ pending: Pending | null }>(() => ({ pending: null }));

export function askConfirm(message: string, opts: ConfirmOptions = {}): Promise<boolean> {
  confirmStore.getState().pending?.resolve(false);
  return new Promise((resolve) =>
    confirmStore.setState({ pending: { message, destructive: opts.destructive ?? false, returnTo: opts.returnTo ?? null, resolve } }),
  );
}

const canTakeFocus = (el: HTMLElement | null): el is HTMLElement =>
  !!el && el.isConnected && el !== document.body && !(el as HTMLButtonElement).disabled && !el.closest('[inert]');

// Focus after a dialog: the element asked for, else the one focused before,
// else the screen's heading, never the page body.
export function restoreFocus(...candidates: (HTMLElement | null)[]) {
  const target = candidates.find(canTakeFocus) ?? document.querySelector<HTMLElement>('main h1');
  target?.focus({ preventScroll: true });
}

export function ConfirmDialog() {
  const { t } = useTranslation();
  const pending = useStore(confirmStore, (s) => s.pending);
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!pending) return undefined;
    const before = document.activeElement as HTMLElement | null;
    (pending.destructive ? cancelRef : okRef).current?.focus();
    return () => restoreFocus(pending.returnTo, before);
  }, [pending]);
  if (!pending) return null;
  const answer = (ok: boolean) => {
    confirmStore.setState({ pending: null });
    pending.resolve(ok);
  };
  return (
    <DialogBox overlayClassName="inset-0 z-[85]" className="w-[min(460px,90vw)]" labelledBy="confirm-message" onEscape={() => answer(false)}>
      <p id="confirm-message" className="text-neutral-100">
        {pending.message}
      </p>
      <div className="mt-5 flex justify-end gap-2">
        <button ref={okRef} type="button" className="btn btn-primary" onClick={() => answer(true)}>
          {t('components.ok')}
        </button>
        <button ref={cancelRef} type="button" className="btn" onClick={() => answer(false)}>
          {t('app.cancel')}
        </button>
      </div>
    </DialogBox>
  );
}

// The frame of a modal question: a veil over the page, and a box that
// keeps the focus among its buttons (Tab and Shift+Tab go round) and
// answers Escape.
export function DialogBox({
  overlayClassName, className, labelledBy, describedBy, onEscape, children,
}: {
  overlayClassName: string; className: string; labelledBy: string; describedBy?: string; onEscape: () => void;
  children: ReactNode;
}) {
  const boxRef = useRef<HTMLDivElement>(null);
  return (
    <div className={`fixed flex items-center justify-center bg-neutral-950/80 ${overlayClassName}`}>
      <div
        ref={boxRef}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        className={`card bg-neutral-900 p-6 ${className}`}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            onEscape();
          } else if (e.key === 'Tab') {
            const btns = Array.from(boxRef.current?.querySelectorAll('button') ?? []);
            const i = btns.indexOf(document.activeElement as HTMLButtonElement);
            e.preventDefault();
            btns[(i + (e.shiftKey ? btns.length - 1 : 1)) % btns.length]?.focus();
          }
        }}
      >
        {children}
      </div>
    </div>
  );
}
