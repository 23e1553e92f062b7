// The page's one state record and the actions that are its only writers.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import {
  type Clip, type FolderSnapshot, type JobProgress, type MediaInfo, type ProjectData, type Script,
  type SessionInfo, type Stage, type StateSnapshot, type ToolchainSnapshot, type TranslateTarget,
  type UpdateSnapshot, type WorkflowState, asStage, disabledUpdate, idleWorkflow,
} from '../model';
import { i18n, localeKey, mapLocale, detectLocale, type Locale } from '../i18n';
import { boundedText, log } from './log';
import { describeError } from './errors';

export interface CueDraft { id: string; start: string; end: string; text: string }
export interface ClipDraft {
  start: string; end: string; cues: CueDraft[]; dirty: boolean; error: string | null; errorDetails?: string;
}
// `details` is the raw text behind a translated message, for the user to
// expand or copy; empty when the message is all there is.
export interface Notice { id: number; message: string; severity: 'error' | 'info'; details: string }
export type JobStatus = 'idle' | 'running' | 'done' | 'cancelled' | 'error';
export type RevisionKey = 'project' | 'script' | 'clips' | 'workflow' | 'auth';
export type Platform = 'web' | 'windows' | 'darwin' | 'linux';
export type Bootstrap = 'idle' | 'loading' | 'done' | 'error';

export interface UIState {
  toolchain: ToolchainSnapshot | null;
  projectPreferences: { snapshot: FolderSnapshot | null; busy: boolean };
  update: UpdateSnapshot;
  updateAction: 'install' | 'defer' | null;
  updateActionError: string;
  session: { status: 'unknown' | 'authenticated' | 'anonymous'; session: SessionInfo | null };
  project: ProjectData | null;
  script: Script | null;
  clips: Clip[];
  // The stored script as the clips say it (the core's transcript, which
  // the script export writes), with the script it was read for.
  transcript: { script: Script; value: Script } | null;
  job: { status: JobStatus; progress: JobProgress | null; error: string | null; finishedStage: Stage | null };
  // The latest fraction of each clip of the running job: several clips
  // render at once, and their progress events interleave.
  clipProgress: { jobID: string; pct: Record<number, number> };
  projectSwitching: boolean;
  workflow: WorkflowState;
  revisions: Partial<Record<RevisionKey, number>>;
  projectDraft: ProjectData | null;
  clipDrafts: Record<number, ClipDraft>;
  selection: { mediaInfo: MediaInfo | null; probing: boolean; starting: boolean };
  scrollPositions: Record<string, number>;
  projectUIEpoch: number;
  platform: Platform;
  // What the core reported as its platform, also in a plain browser tab.
  hostPlatform: string;
  translateTargets: TranslateTarget[];
  locale: Locale;
  bootstrap: Bootstrap;
  notices: Notice[];
}

export const initialState = (): UIState => ({
  toolchain: null,
  projectPreferences: { snapshot: null, busy: false },
  update: disabledUpdate(),
  updateAction: null,
  updateActionError: '',
  session: { status: 'unknown', session: null },
  project: null,
  script: null,
  clips: [],
  transcript: null,
  job: { status: 'idle', progress: null, error: null, finishedStage: null },
  clipProgress: { jobID: '', pct: {} },
  projectSwitching: false,
  workflow: idleWorkflow(),
  revisions: {},
  projectDraft: null,
  clipDrafts: {},
  selection: { mediaInfo: null, probing: false, starting: false },
  scrollPositions: {},
  projectUIEpoch: 0,
  platform: 'web',
  hostPlatform: '',
  translateTargets: [],
  locale: detectLocale(),
  bootstrap: 'idle',
  notices: [],
});

export const appStore = createStore<UIState>(() => initialState());
export const get = () => appStore.getState();
const set = (patch: Partial<UIState> | ((s: UIState) => Partial<UIState>)) => appStore.setState(patch);
export const useApp = <T>(sel: (s: UIState) => T): T => useStore(appStore, sel);

export const rev = (s: UIState, key: RevisionKey): number => s.revisions[key] ?? -1;

let noticeCounter = 0;

const isBlankProject = (p: ProjectData) => !p.name && !p.videoPath && !p.outputDir && p.targetTimeSec === 0;

export const actions = {
  applyToolchain(snap: ToolchainSnapshot) {
    const held = get().toolchain;
    if (held && snap.revision < held.revision) return;
    if (!held || held.phase !== snap.phase) {
      log.info('toolchain: state', { phase: snap.phase, ready: snap.status.ready, source: snap.status.source });
    }
    set({ toolchain: snap });
  },
  applyUpdate(snap: UpdateSnapshot) {
    const held = get().update;
    if (snap.revision < held.revision) return;
    if (held.status !== snap.status) log.info('update: state', { status: snap.status, version: snap.version });
    set({ update: snap });
  },
  applySnapshot(snap: StateSnapshot) {
    const s = get();
    const r = snap.workflow.revision;
    if (r >= rev(s, 'project')) actions.setProject(snap.hasProject ? snap.project : null);
    if (r >= rev(s, 'script')) actions.setScript(snap.script);
    if (r >= rev(s, 'clips')) actions.setClips(snap.clips);
    if (r >= rev(s, 'workflow')) actions.setWorkflow(snap.workflow);
    const revisions = { ...get().revisions };
    for (const k of ['project', 'script', 'clips', 'workflow'] as const) revisions[k] = Math.max(r, rev(s, k));
    set({ revisions });
  },
  setProject(p: ProjectData | null) {
    const project = p && !isBlankProject(p) ? p : null;
    const held = get().project;
    const dropDrafts = !project || project.videoPath !== held?.videoPath;
    set((s) => ({ project, clipDrafts: dropDrafts ? {} : s.clipDrafts }));
    log.info('store: project:updated', { name: project?.name ?? '', empty: !project });
  },
  setScript(script: Script | null) {
    set({ script });
    log.info('store: script:updated', { segments: script?.segments.length ?? 0 });
  },
  setWorkflow(workflow: WorkflowState) {
    set({ workflow });
  },
  setClips(clips: Clip[]) {
    set((s) => {
      const indices = new Set(clips.map((c) => c.index));
      const clipDrafts: Record<number, ClipDraft> = {};
      for (const [k, d] of Object.entries(s.clipDrafts)) if (indices.has(Number(k))) clipDrafts[Number(k)] = d;
      return { clips, clipDrafts };
    });
    log.info('store: clips:updated', { count: clips.length });
  },
  jobProgress(progress: JobProgress) {
    set((s) => {
      const same = s.clipProgress.jobID === progress.jobID;
      const clip = (progress.renderedClip ?? -1) >= 0 ? progress.renderedClip! : progress.clipIndex;
      const pct = { ...(same ? s.clipProgress.pct : {}), [clip]: progress.clipPct };
      return { job: { ...s.job, status: 'running', progress }, clipProgress: { jobID: progress.jobID, pct } };
    });
  },
  jobDone(stage: string) {
    set({ job: { status: 'done', progress: null, error: null, finishedStage: asStage(stage) } });
  },
  jobCancelled(stage: string) {
    set({ job: { status: 'cancelled', progress: null, error: null, finishedStage: asStage(stage) } });
  },
  // `message` is the core's; the notice shows its catalogue text.
  jobError(stage: string, message: string) {
    set({ job: { status: 'error', progress: null, error: message, finishedStage: asStage(stage) } });
    const shown = describeError(message);
    actions.pushNotice(shown.text, 'error', shown.details);
  },
  // A failure as a notice: its catalogue text, the raw text as details.
  pushError(failure: unknown) {
    const shown = describeError(failure);
    actions.pushNotice(shown.text, 'error', shown.details);
  },
  sessionAuthenticated(info: SessionInfo) {
    set({ session: { status: 'authenticated', session: info } });
  },
  sessionAnonymous() {
    set({ session: { status: 'anonymous', session: null } });
  },
  setBootstrap(bootstrap: Bootstrap) {
    set({ bootstrap });
  },
  setPlatform(platform: Platform, hostPlatform = get().hostPlatform) {
    set({ platform, hostPlatform });
  },
  setTranslateTargets(translateTargets: TranslateTarget[]) {
    set({ translateTargets });
  },
  setLocale(code: string) {
    const locale = mapLocale(code) ?? 'en';
    void i18n.changeLanguage(locale);
    try {
      globalThis.localStorage?.setItem(localeKey, locale);
    } catch {
      /* storage unavailable: the choice lasts for this page only */
    }
    if (typeof document !== 'undefined') document.documentElement.lang = locale;
    set({ locale });
    log.info('ui: language', { locale });
  },
  clearProjectUI() {
    set((s) => ({
      job: { status: 'idle', progress: null, error: null, finishedStage: null },
      projectDraft: null,
      clipDrafts: {},
      selection: { mediaInfo: null, probing: false, starting: false },
      scrollPositions: {},
      projectUIEpoch: s.projectUIEpoch + 1,
    }));
  },
  // A notice equal (text and severity) to one still shown is not added again.
  pushNotice(text: string, severity: 'error' | 'info' = 'error', fullDetails = '') {
    const message = boundedText(text);
    if (get().notices.some((n) => n.message === message && n.severity === severity)) return;
    noticeCounter += 1;
    const n: Notice = { id: noticeCounter, message, severity, details: boundedText(fullDetails) };
    set((s) => ({ notices: [...s.notices, n] }));
  },
  dismissNotice(id: number) {
    set((s) => ({ notices: s.notices.filter((n) => n.id !== id) }));
  },
  // Writers used by the operations and screens for the rest of the record.
  patch(p: Partial<UIState> | ((s: UIState) => Partial<UIState>)) {
    set(p);
  },
};

export function resetState() {
  appStore.setState(initialState(), true);
}
