import { Component, type ReactNode, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { actions, get, useApp, type UIState } from '../state/store';
import { askConfirm } from './confirm';
import { call } from '../bridge/client';
import { log } from '../state/log';
import { t as i18nT } from '../i18n';
import { cancelRunningJob, flushEdits, runUpdateAction } from '../state/ops';
import { updatePromptShown, veilShown } from '../state/derived';
import { noticeStays, noticeText, stageKey } from '../state/errors';
import { progressWords } from '../state/progress';

type WebKitHost = { webkit?: { messageHandlers?: { tavrel?: { postMessage(m: unknown): void } } } };
const host = () => (window as unknown as WebKitHost).webkit?.messageHandlers?.tavrel;

// Asks the native window to follow the pointer from the drag region, or to
// toggle its maximised state. (The window resizes from its edges itself.)
type WindowMessage = { op: 'drag'; x: number; y: number; button: number } | { op: 'toggle-maximise' };
export function postWindowMessage(message: WindowMessage) {
  try {
    host()?.postMessage(message);
  } catch {
    /* no native window */
  }
}

// Pixels the pointer moves, button held, before the window follows it. A
// press alone starts nothing: under a window manager a move grab begun at
// the press would swallow the second click of a double-click.
export const dragThresholdPx = 4;

export function onDragRegionMouseDown(e: React.MouseEvent) {
  // The second press of a double-click belongs to the double-click.
  if (e.button !== 0 || e.detail > 1) return;
  const target = e.target as HTMLElement;
  if (target.closest('.window-no-drag, button, input, select, textarea, a')) return;
  const sx = e.screenX;
  const sy = e.screenY;
  const stop = () => {
    window.removeEventListener('mousemove', move, true);
    window.removeEventListener('mouseup', stop, true);
  };
  const move = (ev: MouseEvent) => {
    if ((ev.buttons & 1) === 0) return stop();
    if (Math.hypot(ev.screenX - sx, ev.screenY - sy) < dragThresholdPx) return undefined;
    stop();
    // The native side restores a maximised window before it follows.
    postWindowMessage({ op: 'drag', x: ev.screenX, y: ev.screenY, button: 1 });
    return undefined;
  };
  window.addEventListener('mousemove', move, true);
  window.addEventListener('mouseup', stop, true);
}

// Whether a render (all clips, or one) is running now.
export const renderRunning = (s: UIState) =>
  (s.workflow.phase === 'working' && s.workflow.stage === 'rendering') ||
  (s.job.status === 'running' && s.job.progress?.stage === 'rendering');

let closing = false;

// Closing the window, from its ✕ or from the window manager (the native
// window asks the page through `window.tavrelCloseRequested` first): a
// running render is stopped only when the user says so; edits the page
// still holds are written first. Quitting itself (the core cancels the
// job and saves the project) is the core's.
export async function requestClose(): Promise<void> {
  if (closing) return;
  closing = true;
  try {
    if (renderRunning(get())) {
      log.info('ui: close asked during a render');
      if (!(await askConfirm(i18nT('app.closeDuringRender'), { destructive: true }))) {
        log.info('ui: close declined');
        return;
      }
    }
    try {
      await flushEdits();
    } catch (e) {
      log.warn('ui: edits not written before closing', { error: String(e) });
    }
    log.info('ui: close window');
    await call('SystemService', 'Close');
  } catch (e) {
    log.warn('ui: close window failed', { error: String(e) });
  } finally {
    closing = false;
  }
}

export function WindowButtons() {
  const { t } = useTranslation();
  const platform = useApp((s) => s.platform);
  if (platform === 'web') return null;
  const mac = platform === 'darwin';
  const buttons = [
    { method: 'Minimise' as const, label: t('app.minimise'), glyph: '–', line: 'ui: minimise window', mac: 'bg-amber-400' },
    { method: 'Maximise' as const, label: t('app.maximise'), glyph: '□', line: 'ui: maximise window', mac: 'bg-emerald-400' },
    { method: 'Close' as const, label: t('app.close'), glyph: '✕', line: 'ui: close window', mac: 'bg-rose-400' },
  ];
  return (
    <div className={`window-no-drag flex items-center ${mac ? 'gap-2 pr-3' : 'gap-0.5'}`}>
      {buttons.map((b) => (
        <button
          key={b.method}
          type="button"
          aria-label={b.label}
          title={b.label}
          onClick={() => {
            if (b.method === 'Close') {
              void requestClose();
              return;
            }
            log.info(b.line);
            call('SystemService', b.method).catch((e) => log.warn(`${b.line} failed`, { error: String(e) }));
          }}
          className={
            mac
              ? `h-3 w-3 rounded-full ${b.mac} text-[0px]`
              : `h-8 w-10 rounded text-sm text-neutral-300 hover:bg-neutral-700 ${b.method === 'Close' ? 'hover:bg-rose-600 hover:text-white' : ''}`
          }
        >
          {b.glyph}
        </button>
      ))}
    </div>
  );
}

export function TitleBar({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const platform = useApp((s) => s.platform);
  return (
    <header
      className="window-drag flex h-11 shrink-0 items-center border-b border-neutral-800 bg-shell px-3"
      onMouseDown={onDragRegionMouseDown}
      onDoubleClick={(e) => {
        if (!(e.target as HTMLElement).closest('.window-no-drag, button, input, select, textarea, a')) {
          postWindowMessage({ op: 'toggle-maximise' });
        }
      }}
    >
      {platform === 'darwin' && <WindowButtons />}
      <span className="text-sm font-semibold tracking-wide text-neutral-100">{t('app.name')}</span>
      <div className="flex min-w-0 flex-1 items-center">{children}</div>
      {platform !== 'darwin' && <WindowButtons />}
    </header>
  );
}

export function LoadingScreen({ label }: { label?: string }) {
  const { t } = useTranslation();
  return (
    <div className="flex h-full flex-col">
      <TitleBar />
      <div className="flex flex-1 items-center justify-center">
        <p role="status" aria-live="polite" className="flex items-center gap-3 text-neutral-300">
          <Spinner />
          {label ?? t('app.loading')}
        </p>
      </div>
    </div>
  );
}

export function Spinner({ className = 'h-5 w-5' }: { className?: string }) {
  return (
    <span
      aria-hidden="true"
      className={`inline-block animate-spin rounded-full border-2 border-neutral-600 border-t-sky-400 ${className}`}
    />
  );
}

export function ProgressBar({ value, label }: { value: number; label: string }) {
  const pct = Math.round(Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0)) * 100);
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={pct}
      className="h-2 w-full overflow-hidden rounded-full bg-neutral-700"
    >
      <div className="h-full rounded-full bg-sky-400 transition-[width]" style={{ width: `${pct}%` }} />
    </div>
  );
}

export function ScreenHeading({ ns }: { ns: 'select' | 'extract' | 'split' | 'render' }) {
  const { t } = useTranslation();
  return (
    <div className="mb-5">
      <p className="eyebrow">{t(`${ns}.eyebrow`)}</p>
      <h1 tabIndex={-1} className="mt-1 text-2xl font-semibold text-neutral-50 outline-none">
        {t(`${ns}.title`)}
      </h1>
      <p className="mt-1 max-w-2xl text-neutral-400">{t(`${ns}.description`)}</p>
    </div>
  );
}

// A button that puts `text` on the clipboard and says so for a moment.
export function CopyButton({ text }: { text: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const id = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(id);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch (e) {
      log.warn('ui: copy failed', { error: String(e) });
    }
  };
  return (
    <button type="button" className="ml-2 rounded border border-white/20 px-1.5 py-0.5 text-xs hover:bg-white/10" onClick={() => void copy()}>
      {copied ? t('app.copied') : t('app.copy')}
    </button>
  );
}

// The raw text behind a translated error, folded away; selectable, with a
// button to copy it. The folded part is out of the layout while closed
// (Chromium keeps a closed disclosure's content laid out, only unpainted,
// so it would otherwise sit over whatever follows it).
export function ErrorDetails({ details }: { details: string }) {
  const { t } = useTranslation();
  if (!details) return null;
  return (
    <details className="group/details mt-1 text-xs opacity-90">
      <summary className="cursor-pointer select-none">{t('app.details')}</summary>
      <div className="hidden pb-1 group-open/details:block">
        <code className="mt-1 block select-all whitespace-pre-wrap break-all font-mono">{details}</code>
        <CopyButton text={details} />
      </div>
    </details>
  );
}

// How long an information or success notice stays; errors (and notices
// that ask the user to act) stay until dismissed. The time stops while
// the pointer or the focus is on the notice, so it never goes away under
// a reader.
export const noticeLifetimeMs = 6000;

function Notice({ notice: n }: { notice: { id: number; message: string; severity: 'error' | 'info'; details: string } }) {
  const { t } = useTranslation();
  const stays = noticeStays(n.message, n.severity);
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (stays || held) return undefined;
    const id = setTimeout(() => actions.dismissNotice(n.id), noticeLifetimeMs);
    return () => clearTimeout(id);
  }, [stays, held, n.id]);
  return (
    <div
      role={stays ? 'alert' : 'status'}
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onFocus={() => setHeld(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setHeld(false);
      }}
      className={`pointer-events-auto flex items-start gap-3 rounded-lg border px-4 py-3 text-sm shadow-lg ${
        n.severity === 'error' ? 'border-rose-400/50 bg-rose-950 text-rose-50' : 'border-sky-400/40 bg-neutral-800 text-neutral-100'
      }`}
    >
      <div className="min-w-0 flex-1">
        <p className="whitespace-pre-wrap break-words">{noticeText(n.message)}</p>
        <ErrorDetails details={n.details} />
      </div>
      <button
        type="button"
        aria-label={t('app.dismiss')}
        className="rounded px-1 text-neutral-300 hover:bg-white/10"
        onClick={() => actions.dismissNotice(n.id)}
      >
        ✕
      </button>
    </div>
  );
}

// The notices stack at the bottom right, newest last, above the veil and
// clear of the title bar and of every screen's heading.
export function Notices() {
  const { t } = useTranslation();
  const notices = useApp((s) => s.notices);
  return (
    <section
      aria-label={t('app.notifications')}
      data-placement="bottom-right"
      className="pointer-events-none fixed bottom-4 right-4 z-[70] flex max-h-[60vh] w-[min(460px,90vw)] flex-col justify-end gap-2 overflow-hidden"
    >
      {notices.map((n) => (
        <Notice key={n.id} notice={n} />
      ))}
    </section>
  );
}

// The time, once a second while `ticking`: for texts that show time spent.
export function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return undefined;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [ticking]);
  return now;
}

export function BusyVeil() {
  const { t } = useTranslation();
  const shown = useApp(veilShown);
  const workflow = useApp((s) => s.workflow);
  const progress = useApp((s) => s.job.progress);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const [leaving, setLeaving] = useState(false);
  const wasShown = useRef(false);
  const now = useNow(shown);

  useEffect(() => {
    if (shown) {
      wasShown.current = true;
      setLeaving(false);
      cancelRef.current?.focus();
    } else if (wasShown.current) {
      wasShown.current = false;
      setLeaving(true);
      const id = setTimeout(() => setLeaving(false), 220);
      return () => clearTimeout(id);
    }
    return undefined;
  }, [shown]);

  if (!shown && !leaving) return null;
  const current = progress && progress.jobID === workflow.jobID ? progress : null;
  // The core's step words name a catalogue text, with the time spent and
  // the time left; the stage's name is the fallback.
  const message = (current && progressWords(current, now)) || t(stageKey(workflow.stage));
  const pct = progress && progress.jobID === workflow.jobID ? progress.pct : 0;
  return (
    <div
      className={`fixed inset-x-0 bottom-0 top-11 z-50 flex items-center justify-center bg-neutral-950/75 backdrop-blur-sm ${
        shown ? 'veil-enter' : 'veil-leave pointer-events-none'
      }`}
      role="dialog"
      aria-modal="true"
      aria-labelledby="busy-veil-message"
      onKeyDown={(e) => {
        if (!shown) return;
        if (e.key === 'Tab') {
          e.preventDefault();
          cancelRef.current?.focus();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          void cancelRunningJob();
        }
      }}
    >
      <div className="card flex w-[min(440px,90vw)] flex-col items-center gap-4 bg-neutral-900 p-6 text-center">
        <Spinner className="h-8 w-8" />
        <p id="busy-veil-message" role="status" aria-live="polite" className="text-base font-medium text-neutral-50">
          {message}
        </p>
        <ProgressBar value={pct} label={t('components.progress')} />
        <p className="text-sm text-neutral-400">{t('components.busyHint')}</p>
        <button ref={cancelRef} type="button" className="btn" onClick={() => void cancelRunningJob()} disabled={!shown}>
          {t('app.cancel')}
        </button>
      </div>
    </div>
  );
}

export function UpdatePrompt() {
  const { t } = useTranslation();
  const shown = useApp(updatePromptShown);
  const update = useApp((s) => s.update);
  const running = useApp((s) => s.updateAction !== null);
  const actionError = useApp((s) => s.updateActionError);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!shown) return undefined;
    const before = document.activeElement as HTMLElement | null;
    cancelRef.current?.focus();
    return () => before?.focus?.();
  }, [shown]);

  if (!shown) return null;
  const error = actionError || update.error;
  return (
    <div className="fixed inset-0 z-[80] flex items-center justify-center bg-neutral-950/80">
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-title"
        aria-describedby="update-body"
        className="card w-[min(480px,90vw)] bg-neutral-900 p-6"
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            if (!running) void runUpdateAction('defer');
          } else if (e.key === 'Tab') {
            const enabled = Array.from(dialogRef.current?.querySelectorAll<HTMLButtonElement>('button:not([disabled])') ?? []);
            if (enabled.length === 0) {
              e.preventDefault();
              return;
            }
            const i = enabled.indexOf(document.activeElement as HTMLButtonElement);
            const next = e.shiftKey ? (i <= 0 ? enabled.length - 1 : i - 1) : (i + 1) % enabled.length;
            e.preventDefault();
            enabled[next].focus();
          }
        }}
      >
        <h2 id="update-title" className="text-lg font-semibold text-neutral-50">
          {t('components.updateTitle')}
        </h2>
        <p id="update-body" className="mt-2 text-neutral-300">
          {t('components.updateBody', { version: update.version })}
        </p>
        {error && (
          <p role="alert" className="mt-3 text-sm text-rose-300">
            {error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className="btn btn-primary" disabled={running} onClick={() => void runUpdateAction('install')}>
            {t('components.ok')}
          </button>
          <button ref={cancelRef} type="button" className="btn" disabled={running} onClick={() => void runUpdateAction('defer')}>
            {t('app.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}

interface BoundaryState {
  error: Error | null;
}

export class CrashFallback extends Component<{ children: ReactNode; title: string; retry: string }, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: Error): BoundaryState {
    return { error };
  }

  componentDidCatch(error: Error) {
    log.error('ui: uncaught render error', { error: error.message });
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="flex h-full flex-col items-center justify-center gap-4 p-8 text-center" role="alert">
        <h1 className="text-xl font-semibold text-neutral-50">{this.props.title}</h1>
        <p className="max-w-xl break-words text-neutral-300">{this.state.error.message}</p>
        <button type="button" className="btn btn-primary" onClick={() => this.setState({ error: null })}>
          {this.props.retry}
        </button>
      </div>
    );
  }
}

// A file or folder picker button: shows "Opening…" while its dialog is open.
export function usePicker() {
  const [open, setOpen] = useState<string | null>(null);
  const pick = async (
    mode: 'video' | 'image' | 'folder',
    method: 'OpenVideoFile' | 'OpenImageFile' | 'SelectFolder',
  ): Promise<string | null> => {
    if (open) return null;
    setOpen(mode);
    try {
      const path = await call('SystemService', method);
      if (!path) {
        log.info('ui: file picker cancelled', { mode });
        return null;
      }
      log.info('ui: file picker selected', { mode, path });
      return path;
    } catch (e) {
      log.error('ui: file picker failed', { mode, error: String(e) });
      actions.pushNotice(i18nT(`errors.picker.${mode}`));
      return null;
    } finally {
      setOpen(null);
    }
  };
  return { open, pick };
}

