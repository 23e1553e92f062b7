// The page's copies of the records the core hands out. Every decoder takes
// whatever JSON arrived and fills a missing or mistyped field with its zero
// value, so a partial payload never leaves `undefined` in the state.

export type Stage = 'extraction' | 'splitting' | 'rendering' | '';

export interface BannerConfig { imagePath: string; widthPct: number; xPct: number; yPct: number }
export interface SubtitleStyle {
  fontFamily: string; fontSizePx: number; colorHex: string; outlineHex: string; xPct: number; yPct: number;
}
export interface Aspect { width: number; height: number }
export interface ProjectData {
  name: string; targetTimeSec: number; translateTo: string; videoPath: string; outputDir: string;
  banner: BannerConfig; subtitle: SubtitleStyle; aspect: Aspect;
}
export interface SubtitleSegment { id: string; startMs: number; endMs: number; text: string }
export interface ScriptWarning {
  code: string; reason: string; targetLanguage: string; startIndex: number; endIndex: number; attempts: number;
}
export interface Script { segments: SubtitleSegment[]; language: string; cleaned: boolean; warnings: ScriptWarning[] }
export interface Clip {
  outputVersion: number; renderedFingerprint: string; needsRender: boolean; index: number;
  startMs: number; endMs: number; segments: SubtitleSegment[]; outputPath: string; status: string; error: string;
}
export interface ClipEdit { startMs: number; endMs: number; segments: SubtitleSegment[] }
export interface StageState { reached: boolean; hasResult: boolean; stale: boolean }
export interface WorkflowState {
  automatic: boolean; revision: number; runID: string; jobID: string; mode: string; phase: string; stage: Stage;
  error: string; clipIndex: number; extraction: StageState; splitting: StageState; rendering: StageState;
  sourceIdentity: string; extractionInput: string; splitInput: string; sourceDurationMs: number;
  draftScript: Script | null;
  // Why a presented stage waits for the user instead of going on by itself
  // ("translation_failed"); '' when it does not (and from older cores).
  hold: string;
}
export interface StateSnapshot {
  project: ProjectData; hasProject: boolean; script: Script; clips: Clip[]; workflow: WorkflowState;
  // Damaged project files the last load kept aside (absent in older cores).
  keptFiles: string[];
  // The project's folder is open without its lock: its file system keeps
  // none, so another program could write it at the same time.
  unlocked: boolean;
}
export interface StateEvent<T> { revision: number; data: T }
export interface JobProgress {
  jobID: string; runID: string; clipPct: number; stage: Stage; pct: number; message: string; clipIndex: number;
  // The clip's own index in a report of an all-clips render (clipIndex is
  // its position among the clips being rendered); -1 otherwise.
  renderedClip?: number;
  // A step that waits on the speech service: how long it has run, and the
  // time it has left by the rates of earlier runs (0: none), or that it is
  // waiting with no estimate that holds (absent in older cores).
  stepMs?: number; leftMs?: number; waiting?: boolean;
}
export interface JobTerminal { stage: Stage; jobID: string; runID: string }
export interface JobError { jobID: string; runID: string; stage: Stage; message: string }
export interface MediaInfo { durationMs: number; width: number; height: number; fps: number; hasAudio: boolean }
export interface RenderGeometry { width: number; height: number; subtitle: SubtitleStyle; fontFallback: boolean }
export interface PreviewFrame { dataURL: string; geometry: RenderGeometry }
export interface ToolchainStatus {
  ready: boolean; ffmpegPath: string; ffprobePath: string; version: string; source: string; reason: string;
}
export interface ToolchainSnapshot {
  revision: number; installID: string; phase: string; pct: number; indeterminate: boolean; status: ToolchainStatus; error: string;
}
export interface TranslateTarget { code: string; name: string; label: string }
export interface SessionInfo { username: string; expiresAt: string; revision: number; warning: string }
export interface FolderSnapshot { path: string; source: string; usable: boolean; error: string }
export interface UpdateSnapshot {
  revision: number; currentVersion: string; version: string; status: string; written: number; total: number;
  ready: boolean; deferred: boolean; error: string;
}

type J = Record<string, unknown>;
const obj = (v: unknown): J => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as J) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const bool = (v: unknown): boolean => v === true;
const list = <T>(v: unknown, f: (x: unknown) => T): T[] => (Array.isArray(v) ? v.map(f) : []);

export const decodeBanner = (v: unknown): BannerConfig => {
  const o = obj(v);
  return { imagePath: str(o.imagePath), widthPct: num(o.widthPct), xPct: num(o.xPct), yPct: num(o.yPct) };
};
export const decodeSubtitle = (v: unknown): SubtitleStyle => {
  const o = obj(v);
  return {
    fontFamily: str(o.fontFamily), fontSizePx: num(o.fontSizePx), colorHex: str(o.colorHex),
    outlineHex: str(o.outlineHex), xPct: num(o.xPct), yPct: num(o.yPct),
  };
};
export const decodeProject = (v: unknown): ProjectData => {
  const o = obj(v);
  const a = obj(o.aspect);
  return {
    name: str(o.name), targetTimeSec: num(o.targetTimeSec), translateTo: str(o.translateTo),
    videoPath: str(o.videoPath), outputDir: str(o.outputDir), banner: decodeBanner(o.banner),
    subtitle: decodeSubtitle(o.subtitle), aspect: { width: num(a.width), height: num(a.height) },
  };
};
export const decodeSegment = (v: unknown): SubtitleSegment => {
  const o = obj(v);
  return { id: str(o.id), startMs: num(o.startMs), endMs: num(o.endMs), text: str(o.text) };
};
export const decodeWarning = (v: unknown): ScriptWarning => {
  const o = obj(v);
  return {
    code: str(o.code), reason: str(o.reason), targetLanguage: str(o.targetLanguage),
    startIndex: num(o.startIndex), endIndex: num(o.endIndex), attempts: num(o.attempts),
  };
};
export const decodeScript = (v: unknown): Script => {
  const o = obj(v);
  return {
    segments: list(o.segments, decodeSegment), language: str(o.language), cleaned: bool(o.cleaned),
    warnings: list(o.warnings, decodeWarning),
  };
};
export const decodeClip = (v: unknown): Clip => {
  const o = obj(v);
  return {
    outputVersion: num(o.outputVersion), renderedFingerprint: str(o.renderedFingerprint),
    needsRender: bool(o.needsRender), index: num(o.index), startMs: num(o.startMs), endMs: num(o.endMs),
    segments: list(o.segments, decodeSegment), outputPath: str(o.outputPath), status: str(o.status), error: str(o.error),
  };
};
export const decodeClips = (v: unknown): Clip[] => list(v, decodeClip);
const decodeStageState = (v: unknown): StageState => {
  const o = obj(v);
  return { reached: bool(o.reached), hasResult: bool(o.hasResult), stale: bool(o.stale) };
};
export const decodeWorkflow = (v: unknown): WorkflowState => {
  const o = obj(v);
  const stage = str(o.stage);
  return {
    automatic: bool(o.automatic), revision: num(o.revision), runID: str(o.runID), jobID: str(o.jobID),
    mode: str(o.mode), phase: str(o.phase),
    stage: (stage === 'extraction' || stage === 'splitting' || stage === 'rendering' ? stage : '') as Stage,
    error: str(o.error), clipIndex: typeof o.clipIndex === 'number' ? o.clipIndex : 0,
    extraction: decodeStageState(o.extraction), splitting: decodeStageState(o.splitting),
    rendering: decodeStageState(o.rendering), sourceIdentity: str(o.sourceIdentity),
    extractionInput: str(o.extractionInput), splitInput: str(o.splitInput), sourceDurationMs: num(o.sourceDurationMs),
    draftScript: o.draftScript && typeof o.draftScript === 'object' ? decodeScript(o.draftScript) : null,
    hold: str(o.hold),
  };
};
export const idleWorkflow = (): WorkflowState => ({
  ...decodeWorkflow({}), mode: 'idle', phase: 'idle', clipIndex: -1,
});
export const decodeSnapshot = (v: unknown): StateSnapshot => {
  const o = obj(v);
  return {
    project: decodeProject(o.project), hasProject: bool(o.hasProject), script: decodeScript(o.script),
    clips: decodeClips(o.clips), workflow: decodeWorkflow(o.workflow), keptFiles: list(o.keptFiles, str),
    unlocked: bool(o.unlocked),
  };
};
export const decodeEvent = <T>(v: unknown, f: (x: unknown) => T): StateEvent<T> => {
  const o = obj(v);
  return { revision: num(o.revision), data: f(o.data) };
};
const asStage = (v: unknown): Stage => {
  const s = str(v);
  return (s === 'extraction' || s === 'splitting' || s === 'rendering' ? s : '') as Stage;
};
export const decodeProgress = (v: unknown): JobProgress => {
  const o = obj(v);
  return {
    jobID: str(o.jobID), runID: str(o.runID), clipPct: num(o.clipPct), stage: asStage(o.stage), pct: num(o.pct),
    message: str(o.message), clipIndex: num(o.clipIndex),
    renderedClip: typeof o.renderedClip === 'number' ? o.renderedClip : -1,
    stepMs: num(o.stepMs), leftMs: num(o.leftMs), waiting: o.waiting === true,
  };
};
export const decodeTerminal = (v: unknown): JobTerminal => {
  const o = obj(v);
  return { stage: asStage(o.stage), jobID: str(o.jobID), runID: str(o.runID) };
};
export const decodeJobError = (v: unknown): JobError => {
  const o = obj(v);
  return { jobID: str(o.jobID), runID: str(o.runID), stage: asStage(o.stage), message: str(o.message) };
};
export const decodeMediaInfo = (v: unknown): MediaInfo => {
  const o = obj(v);
  return { durationMs: num(o.durationMs), width: num(o.width), height: num(o.height), fps: num(o.fps), hasAudio: bool(o.hasAudio) };
};
export const decodePreview = (v: unknown): PreviewFrame => {
  const o = obj(v);
  const g = obj(o.geometry);
  return {
    dataURL: str(o.dataURL),
    geometry: { width: num(g.width), height: num(g.height), subtitle: decodeSubtitle(g.subtitle), fontFallback: bool(g.fontFallback) },
  };
};
export const decodeToolchain = (v: unknown): ToolchainSnapshot => {
  const o = obj(v);
  const s = obj(o.status);
  return {
    revision: num(o.revision), installID: str(o.installID), phase: str(o.phase), pct: num(o.pct),
    indeterminate: bool(o.indeterminate), error: str(o.error),
    status: {
      ready: bool(s.ready), ffmpegPath: str(s.ffmpegPath), ffprobePath: str(s.ffprobePath),
      version: str(s.version), source: str(s.source), reason: str(s.reason),
    },
  };
};
export const decodeTargets = (v: unknown): TranslateTarget[] =>
  list(v, (x) => {
    const o = obj(x);
    return { code: str(o.code), name: str(o.name), label: str(o.label) };
  });
export const decodeSession = (v: unknown): SessionInfo => {
  const o = obj(v);
  return { username: str(o.username), expiresAt: str(o.expiresAt), revision: num(o.revision), warning: str(o.warning) };
};
export const decodeFolder = (v: unknown): FolderSnapshot => {
  const o = obj(v);
  return { path: str(o.path), source: str(o.source), usable: bool(o.usable), error: str(o.error) };
};
export const decodeUpdate = (v: unknown): UpdateSnapshot => {
  const o = obj(v);
  return {
    revision: num(o.revision), currentVersion: str(o.currentVersion), version: str(o.version),
    status: str(o.status) || 'disabled', written: num(o.written), total: num(o.total), ready: bool(o.ready),
    deferred: bool(o.deferred), error: str(o.error),
  };
};
export const disabledUpdate = (): UpdateSnapshot => decodeUpdate({});

export const defaultProject = (): ProjectData => ({
  name: '', targetTimeSec: 60, translateTo: '', videoPath: '', outputDir: '',
  banner: { imagePath: '', widthPct: 100, xPct: 50, yPct: 50 },
  subtitle: { fontFamily: 'Inter', fontSizePx: 48, colorHex: '#ffffff', outlineHex: '#000000', xPct: 50, yPct: 50 },
  aspect: { width: 9, height: 16 },
});
