import { type FormEvent, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { call } from '../bridge/client';
import { actions, get, useApp } from '../state/store';
import { furthestScreen, gatingReason, isBusy } from '../state/derived';
import { applySession, newProject, openProject, requestProjectFolder } from '../state/ops';
import { log, messageOf } from '../state/log';
import { languages, t } from '../i18n';
import { ErrorDetails, ProgressBar, TitleBar } from './common';
import { type ShownError, describeError, toolchainReasonText } from '../state/errors';

const knownSources = ['managed', 'bundled', 'path'] as const;
const installPhases = ['downloading', 'verifying', 'extracting'] as const;
const isInstallPhase = (p: string): p is (typeof installPhases)[number] => (installPhases as readonly string[]).includes(p);
const isKnownSource = (s: string): s is (typeof knownSources)[number] => (knownSources as readonly string[]).includes(s);
// Where the FFmpeg in use came from; a source this page does not know is
// not shown as its raw key.
const sourceText = (source: string) =>
  t(isKnownSource(source) ? `setup.toolchain.source.${source}` : 'setup.toolchain.source.unknown');

function AccountCard() {
  const { t } = useTranslation();
  const session = useApp((s) => s.session);
  const blocked = useApp((s) => isBusy(s) || s.projectSwitching);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<ShownError | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const busyRef = useRef(false);
  const signedInHere = useRef(false);
  const signOutRef = useRef<HTMLButtonElement>(null);

  // The form is gone once signed in: focus moves on to the next step (resume
  // or a new project) instead of falling to the page body.
  useEffect(() => {
    if (session.status !== 'authenticated' || !signedInHere.current) return;
    signedInHere.current = false;
    const next = document.querySelector<HTMLElement>('[data-after-sign-in]:not([disabled])') ?? signOutRef.current;
    next?.focus();
  }, [session.status]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busyRef.current) return;
    busyRef.current = true;
    setSigningIn(true);
    setError(null);
    try {
      signedInHere.current = true;
      applySession(await call('AuthService', 'Login', [username, password]));
      log.info('ui: sign-in succeeded on setup screen');
    } catch (err) {
      signedInHere.current = false;
      // Shown in the form only, not again as a notice.
      setError(describeError(err));
    } finally {
      setPassword('');
      setSigningIn(false);
      busyRef.current = false;
    }
  };

  const signOut = async () => {
    if (signingOut || isBusy(get()) || get().projectSwitching) return;
    setSigningOut(true);
    log.info('ui: sign-out requested on setup screen');
    try {
      await call('AuthService', 'Logout');
    } catch (err) {
      actions.pushError(err);
    }
    try {
      applySession(await call('AuthService', 'GetSession'));
    } catch (err) {
      log.error('ui: sign-out session read failed', { error: messageOf(err) });
      actions.pushError(err);
    }
    setSigningOut(false);
  };

  return (
    <section className="card" aria-labelledby="account-title">
      <h2 id="account-title" className="text-base font-semibold text-neutral-50">
        {t('setup.account.title')}
      </h2>
      {session.status === 'authenticated' ? (
        <div className="mt-3 flex flex-wrap items-center gap-3">
          <p className="text-neutral-200">{t('setup.account.signedIn', { user: session.session?.username ?? '' })}</p>
          <button ref={signOutRef} type="button" className="btn" onClick={() => void signOut()} disabled={signingOut || blocked}>
            {t('app.signOut')}
          </button>
        </div>
      ) : (
        <form className="mt-3 grid gap-3" aria-label={t('setup.account.formLabel')} onSubmit={(e) => void submit(e)}>
          <div className="min-h-[1.25rem] text-sm text-rose-300">
            <p role="alert">{error?.text}</p>
            <ErrorDetails details={error?.details ?? ''} />
          </div>
          <div>
            <label htmlFor="login-username" className="field-label">
              {t('login.username')}
            </label>
            <input
              id="login-username"
              className="field"
              autoComplete="username"
              value={username}
              disabled={signingIn}
              onChange={(e) => setUsername(e.target.value)}
            />
          </div>
          <div>
            <label htmlFor="login-password" className="field-label">
              {t('login.password')}
            </label>
            <input
              id="login-password"
              className="field"
              type="password"
              autoComplete="current-password"
              value={password}
              disabled={signingIn}
              onChange={(e) => setPassword(e.target.value)}
            />
          </div>
          <div className="flex gap-2">
            <button type="submit" className="btn btn-primary" disabled={signingIn}>
              {signingIn ? t('login.submitting') : t('login.submit')}
            </button>
            {signingIn && (
              <button type="button" className="btn" onClick={() => void call('AuthService', 'CancelLogin').catch(() => undefined)}>
                {t('app.cancel')}
              </button>
            )}
          </div>
        </form>
      )}
    </section>
  );
}

function ToolchainCard() {
  const { t } = useTranslation();
  const snap = useApp((s) => s.toolchain);
  const [requesting, setRequesting] = useState(false);
  const phase = snap?.phase ?? 'checking';
  const ready = snap?.status.ready === true;
  const inProgress = isInstallPhase(phase);
  // Installing from here works only where this build has a download row
  // (with its digest) for the platform and architecture; until the core has
  // said so, the system-package advice is shown.
  const [canDownload, setCanDownload] = useState(false);
  useEffect(() => {
    let live = true;
    call('FFmpegSetupService', 'CanDownload').then(
      (v) => live && setCanDownload(v),
      (e) => log.warn('toolchain: download availability unknown', { error: messageOf(e) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const run = async (what: 'install' | 'recheck' | 'cancel') => {
    if (what !== 'cancel') setRequesting(true);
    try {
      if (what === 'install') {
        log.info('toolchain: install requested');
        actions.applyToolchain(await call('FFmpegSetupService', 'Install'));
      } else if (what === 'recheck') {
        // Discovery runs again: tools installed since start are found.
        log.info('toolchain: rescan requested');
        actions.applyToolchain(await call('FFmpegSetupService', 'Rescan'));
      } else {
        log.info('toolchain: cancel requested');
        await call('FFmpegSetupService', 'Cancel');
      }
    } catch (e) {
      log.error(what === 'cancel' ? 'toolchain: cancel request failed' : 'toolchain: install request failed', { error: messageOf(e) });
      actions.pushError(e);
    } finally {
      if (what !== 'cancel') setRequesting(false);
    }
  };

  let body;
  if (!snap || phase === 'checking') {
    body = <p className="muted">{t('setup.toolchain.checking')}</p>;
  } else {
    body = (
      <div className="grid gap-3">
        {ready ? (
          <p className="text-neutral-200">
            {t('setup.toolchain.ready', { version: snap.status.version, source: sourceText(snap.status.source) })}
          </p>
        ) : (
          <p className="muted">
            {phase === 'idle' ? t('setup.toolchain.reason', { reason: toolchainReasonText(snap.status.reason) }) : canDownload ? t('setup.toolchain.intro') : ''}
          </p>
        )}
        {inProgress && (
          <div className="grid gap-2">
            <p className="text-neutral-200">{t(`setup.toolchain.phase.${phase}`)}</p>
            {snap.indeterminate ? (
              <p className="muted">{t('setup.toolchain.downloadingUnknown')}</p>
            ) : (
              <div className="flex items-center gap-3">
                <ProgressBar value={snap.pct} label={t('setup.toolchain.download')} />
                <span className="w-10 text-right text-sm tabular-nums">{Math.round(Math.min(1, Math.max(0, snap.pct)) * 100)}%</span>
              </div>
            )}
            <div>
              <button type="button" className="btn" onClick={() => void run('cancel')}>
                {t('app.cancel')}
              </button>
            </div>
          </div>
        )}
        {phase === 'error' && (
          <div className="text-rose-300">
            <p>
              {describeError(snap.error).known && !describeError(snap.error).text.startsWith(t('errors.core.install'))
                ? t('setup.toolchain.failed', { error: describeError(snap.error).text })
                : t('errors.core.install')}
            </p>
            <ErrorDetails details={describeError(snap.error).details} />
          </div>
        )}
        {phase === 'cancelled' && <p className="muted">{t('setup.toolchain.cancelled')}</p>}
        {!ready && !inProgress && (
          <>
            {!canDownload && <p className="text-neutral-300">{t('setup.toolchain.systemPackage')}</p>}
            <div className="flex gap-2">
              {canDownload && (
                <button type="button" className="btn btn-primary" disabled={requesting} onClick={() => void run('install')}>
                  {phase === 'error' || phase === 'cancelled' ? t('app.retry') : t('setup.toolchain.install')}
                </button>
              )}
              <button
                type="button"
                className={canDownload ? 'btn btn-quiet' : 'btn btn-primary'}
                disabled={requesting}
                onClick={() => void run('recheck')}
              >
                {t('setup.recheck')}
              </button>
            </div>
          </>
        )}
      </div>
    );
  }
  return (
    <section className="card" aria-labelledby="toolchain-title">
      <h2 id="toolchain-title" className="mb-3 text-base font-semibold text-neutral-50">
        {t('setup.toolchain.title')}
      </h2>
      {body}
    </section>
  );
}

export function SetupScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const version = useApp((s) => s.update.currentVersion);
  const hasProject = useApp((s) => s.project !== null);
  const locale = useApp((s) => s.locale);
  const prefs = useApp((s) => s.projectPreferences);
  const switching = useApp((s) => s.projectSwitching);
  const resumeWhy = useApp((s) => gatingReason(s, 'resume'));
  const openWhy = useApp((s) => gatingReason(s, 'open'));
  const newWhy = useApp((s) => gatingReason(s, 'new'));

  const runSwitch = async (fn: () => Promise<string | undefined>) => {
    try {
      const route = await fn();
      if (route) navigate(route);
    } catch {
      /* the switch pushed its notice */
    }
  };

  return (
    <div className="flex h-full flex-col">
      <TitleBar />
      <main className="flex-1 overflow-y-auto">
        <div className="mx-auto grid max-w-4xl gap-5 px-6 py-8">
          <div className="flex flex-wrap items-end justify-between gap-4">
            <div>
              <p className="eyebrow">{t('setup.eyebrow')}</p>
              <h1 tabIndex={-1} className="mt-1 text-3xl font-semibold text-neutral-50 outline-none">
                {version ? t('setup.titleWithVersion', { version }) : t('setup.title')}
              </h1>
              <p className="mt-2 max-w-2xl text-neutral-400">{t('setup.description')}</p>
            </div>
            {hasProject && (
              <button
                type="button"
                className="btn btn-primary"
                data-after-sign-in=""
                disabled={resumeWhy !== null}
                title={resumeWhy ? t(resumeWhy) : undefined}
                onClick={() => {
                  if (!gatingReason(get(), 'resume')) navigate(furthestScreen(get()));
                }}
              >
                {t('home.resume')}
              </button>
            )}
          </div>
          <div className="grid gap-5 md:grid-cols-2">
            <AccountCard />
            <ToolchainCard />
          </div>
        </div>
      </main>
      <footer className="border-t border-neutral-800 bg-neutral-900/60">
        <div role="toolbar" aria-label={t('home.toolbar')} className="mx-auto flex max-w-4xl flex-wrap items-center gap-4 px-6 py-3">
          <label className="flex items-center gap-2 text-sm">
            <span className="text-neutral-300">{t('app.language')}</span>
            <select className="field w-auto" value={locale} onChange={(e) => actions.setLocale(e.target.value)}>
              {languages.map((l) => (
                <option key={l.code} value={l.code} lang={l.code}>
                  {l.label}
                </option>
              ))}
            </select>
          </label>
          <div className="flex min-w-0 flex-1 items-center gap-2">
            <button
              type="button"
              className="btn"
              disabled={prefs.busy || switching}
              onClick={() => void requestProjectFolder(true)}
            >
              {t('home.selectFolder')}
            </button>
            <div className="min-w-0 text-sm">
              <p className="truncate text-neutral-300" title={prefs.snapshot?.path}>
                {prefs.busy ? t('home.folderLoading') : prefs.snapshot?.path || t('home.folderMissing')}
              </p>
              {prefs.snapshot?.error && (
                <p className="truncate text-rose-300" title={t('home.folderError', { error: prefs.snapshot.error })}>
                  {t('home.folderError', { error: prefs.snapshot.error })}
                </p>
              )}
            </div>
          </div>
          <div role="group" aria-label={t('home.projectActions')} className="flex gap-2">
            <button
              type="button"
              className="btn"
              disabled={openWhy !== null}
              title={openWhy ? t(openWhy) : undefined}
              onClick={() => void runSwitch(openProject)}
            >
              {t('app.openProject')}
            </button>
            <button
              type="button"
              className="btn btn-primary"
              data-after-sign-in=""
              disabled={newWhy !== null}
              title={newWhy ? t(newWhy) : undefined}
              onClick={() => void runSwitch(newProject)}
            >
              {t('app.newProject')}
            </button>
          </div>
        </div>
      </footer>
    </div>
  );
}
