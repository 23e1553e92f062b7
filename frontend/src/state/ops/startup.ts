// The start-up sequence, run once: the event bridge first, then the
// snapshots the first screens need, each failure kept to its own part.
// Owns the one run.
import { call } from '../../bridge/client';
import { decodeTargets, decodeToolchain, decodeUpdate } from '../../model';
import { t } from '../../i18n';
import { actions, get } from '../store';
import { log, messageOf } from '../log';
import { requestProjectFolder } from './actions';
import { startEventBridge } from './events';
import { applySession, refreshSnapshot } from './snapshot';

const startup = { run: null as Promise<void> | null };

const inWebView = () =>
  typeof window !== 'undefined' &&
  !!(window as unknown as { webkit?: { messageHandlers?: { tavrel?: unknown } } }).webkit?.messageHandlers?.tavrel;

export function bootstrap(): Promise<void> {
  if (!startup.run) startup.run = runBootstrap();
  return startup.run;
}

async function runBootstrap(): Promise<void> {
  try {
    try {
      globalThis.sessionStorage?.removeItem('tavrel.session.token');
    } catch {
      /* ignored */
    }
    actions.setBootstrap('loading');
    log.info('bootstrap: start');
    startEventBridge();

    call('UpdaterService', 'GetSnapshot').then(
      (v) => actions.applyUpdate(decodeUpdate(v)),
      () => log.warn('update: snapshot unavailable'),
    );
    void requestProjectFolder(false);
    call('SystemService', 'TranslateTargets').then(
      (v) => {
        const targets = decodeTargets(v);
        actions.setTranslateTargets(targets);
        log.info('translate: targets loaded', { count: targets.length });
      },
      () => {
        log.warn('translate: target table read failed');
        actions.setTranslateTargets([]);
      },
    );

    try {
      const p = String(await call('SystemService', 'Platform'));
      const known = p === 'darwin' || p === 'windows' || p === 'linux';
      // A plain browser tab gets no window controls, whatever the host is.
      actions.setPlatform(known && inWebView() ? (p as 'darwin' | 'windows' | 'linux') : 'web', p);
    } catch {
      log.warn('bootstrap: platform detection failed');
      actions.setPlatform('web', '');
    }

    try {
      const snap = await call('FFmpegSetupService', 'GetSnapshot');
      actions.applyToolchain(snap);
      log.info('toolchain: snapshot', { revision: snap.revision, phase: snap.phase, ready: snap.status.ready });
    } catch {
      log.error('bootstrap: toolchain snapshot read failed');
      actions.applyToolchain(decodeToolchain({ revision: 0, phase: 'idle', status: { ready: false, reason: 'status unavailable' } }));
    }

    try {
      const loaded = await call('AppService', 'LoadLastProject');
      log.info('bootstrap: LoadLastProject', { loaded });
      await refreshSnapshot();
    } catch {
      log.warn('bootstrap: last-project restore failed; starting fresh');
      actions.pushNotice(t('errors.restoreProject'), 'info');
    }

    try {
      applySession(await call('AuthService', 'RestoreSession'));
    } catch (e) {
      if (get().session.status === 'unknown') actions.sessionAnonymous();
      if (!messageOf(e).includes('Login required')) actions.pushError(e);
    }

    actions.setBootstrap('done');
    log.info('bootstrap: done');
  } catch (e) {
    log.error('bootstrap: unexpected failure', { error: messageOf(e) });
    actions.setBootstrap('error');
  }
}

// For tests: the next call starts again.
export function resetStartup(): void {
  startup.run = null;
}
