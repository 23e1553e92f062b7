// An in-page confirmation dialog (keyboard reachable, labelled, and the
// same in the native window and in a browser tab).
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';

interface Pending {
  message: string;
  resolve: (ok: boolean) => void;
}
const confirmStore = createStore<{ pending: Pending | null }>(() => ({ pending: null }));

export function askConfirm(message: string): Promise<boolean> {
  confirmStore.getState().pending?.resolve(false);
  return new Promise((resolve) => confirmStore.setState({ pending: { message, resolve } }));
}

export function ConfirmDialog() {
  const { t } = useTranslation();
  const pending = useStore(confirmStore, (s) => s.pending);
  const okRef = useRef<HTMLButtonElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!pending) return undefined;
    const before = document.activeElement as HTMLElement | null;
    okRef.current?.focus();
    return () => before?.focus?.();
  }, [pending]);
  if (!pending) return null;
  const answer = (ok: boolean) => {
    confirmStore.setState({ pending: null });
    pending.resolve(ok);
  };
  return (
    <div className="fixed inset-0 z-[85] flex items-center justify-center bg-neutral-950/80">
      <div
        ref={boxRef}
        role="alertdialog"
        aria-modal="true"
        aria-describedby="confirm-message"
        className="card w-[min(460px,90vw)] bg-neutral-900 p-6"
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            answer(false);
          } else if (e.key === 'Tab') {
            const btns = Array.from(boxRef.current?.querySelectorAll('button') ?? []);
            const i = btns.indexOf(document.activeElement as HTMLButtonElement);
            e.preventDefault();
            btns[(i + (e.shiftKey ? btns.length - 1 : 1)) % btns.length]?.focus();
          }
        }}
      >
        <p id="confirm-message" className="text-neutral-100">
          {pending.message}
        </p>
        <div className="mt-5 flex justify-end gap-2">
          <button ref={okRef} type="button" className="btn btn-primary" onClick={() => answer(true)}>
            {t('components.ok')}
          </button>
          <button type="button" className="btn" onClick={() => answer(false)}>
            {t('app.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}
