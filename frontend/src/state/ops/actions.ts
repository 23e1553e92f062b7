// What the screens start in the core: store actions and stages, project
// switches, the project-folder preference and the update actions. Each
// writes the drafts first; none holds state of its own (their progress
// flags live in the app store).
import { call } from '../../bridge/client';
import { type Stage, decodeToolchain, decodeUpdate } from '../../model';
import { t } from '../../i18n';
import { actions, get } from '../store';
import { furthestScreen, gatingReason, type GateKind } from '../derived';
import { log, messageOf } from '../log';
import { describeError, errorText } from '../errors';
import { flushEdits } from './drafts';
import { refreshSnapshot } from './snapshot';

export async function runStoreAction<T>(text: string, fn: () => Promise<T>): Promise<T> {
  try {
    await flushEdits();
    log.info(text);
    const out = await fn();
    await refreshSnapshot();
    return out;
  } catch (e) {
    log.error(`${text} failed`, { error: messageOf(e) });
    actions.pushError(e);
    throw e;
  }
}

export const startStage = (stage: Stage) =>
  runStoreAction(`stage: ${stage}`, () => call('StoreService', 'StartStage', [stage]));
// Every clip, current or not ('rendering' renders only those that are not).
export const rerenderAll = () => runStoreAction('render: every clip', () => call('StoreService', 'StartRerenderAll'));
export const renderClip = (index: number) =>
  runStoreAction(`render: clip ${index}`, () => call('StoreService', 'StartRenderClip', [index]));

export async function cancelRunningJob(): Promise<void> {
  try {
    await call('StoreService', 'CancelJob');
    await refreshSnapshot();
  } catch (e) {
    log.error('cancel failed', { error: messageOf(e) });
    actions.pushNotice(t('errors.cancelOperation'));
  }
}

// Runs a project switch when the gating allows it; resolves with the route
// to open (undefined when it did not run or the body gave none).
export async function switchProject(
  kind: Exclude<GateKind, 'resume'>,
  body: () => Promise<string | undefined>,
): Promise<string | undefined> {
  if (gatingReason(get(), kind)) return undefined;
  actions.patch({ projectSwitching: true });
  try {
    await flushEdits();
    if (gatingReason(get(), kind, true)) return undefined;
    return await body();
  } catch (e) {
    log.error('project: switch failed', { kind, error: messageOf(e) });
    actions.pushError(e);
    throw e;
  } finally {
    actions.patch({ projectSwitching: false });
  }
}

const afterSwitch = async () => {
  await refreshSnapshot();
  actions.clearProjectUI();
};

export const newProject = () =>
  switchProject('new', async () => {
    await call('StoreService', 'NewProject');
    await afterSwitch();
    log.info('project: new blank project');
    return '/select';
  });

export const openProject = () =>
  switchProject('open', async () => {
    const path = await call('SystemService', 'OpenProjectFile');
    if (!path) {
      log.info('ui: file picker cancelled', { mode: 'project' });
      return undefined;
    }
    await call('StoreService', 'OpenProject', [path]);
    await afterSwitch();
    log.info('project: opened', { name: get().project?.name ?? '' });
    return furthestScreen(get());
  });

export const goHome = () =>
  switchProject('home', async () => {
    await call('StoreService', 'Reset');
    await afterSwitch();
    log.info('project: closed, returning Home');
    return '/start';
  });

export async function requestProjectFolder(select: boolean): Promise<void> {
  const s = get();
  if (s.projectPreferences.busy || (select && s.projectSwitching)) return;
  actions.patch((st) => ({ projectPreferences: { ...st.projectPreferences, busy: true } }));
  try {
    const snap = await call('SystemService', select ? 'SelectProjectFolder' : 'GetProjectFolder');
    actions.patch({ projectPreferences: { snapshot: snap, busy: true } });
    if (snap.error) log.warn('project folder: validation', { path: snap.path, error: snap.error });
    else log.info('project folder: resolved', { path: snap.path, source: snap.source });
  } catch (e) {
    log.error('project folder: request failed', { error: messageOf(e) });
    actions.patch((st) => ({
      projectPreferences: {
        ...st.projectPreferences,
        snapshot: { ...(st.projectPreferences.snapshot ?? { path: '', source: '', usable: false, error: '' }), error: errorText(e) },
      },
    }));
  } finally {
    actions.patch((st) => ({ projectPreferences: { ...st.projectPreferences, busy: false } }));
  }
}

export async function runUpdateAction(kind: 'install' | 'defer'): Promise<void> {
  if (get().updateAction) return;
  actions.patch({ updateAction: kind, updateActionError: '' });
  try {
    if (kind === 'install') await flushEdits();
    actions.applyUpdate(decodeUpdate(await call('UpdaterService', kind === 'install' ? 'Install' : 'Defer')));
  } catch (e) {
    log.error(`update: ${kind} failed`, { error: messageOf(e) });
    const { text, details } = describeError(e);
    actions.patch({ updateActionError: text });
    actions.pushNotice(text, 'error', details);
    try {
      actions.applyUpdate(decodeUpdate(await call('UpdaterService', 'GetSnapshot')));
    } catch {
      log.warn('update: snapshot unavailable');
    }
  } finally {
    actions.patch({ updateAction: null });
  }
}

export async function applyToolchainResult(p: Promise<unknown>) {
  actions.applyToolchain(decodeToolchain(await p));
}
