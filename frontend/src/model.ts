// The records the core hands out, under the names the page uses. Their
// shapes and decoders are generated from the core's declarations
// (generated/contract.ts; `make contract`); what is left here is the page's
// own: the stages it knows, its defaults for a new project and the reading
// of an update snapshot without a status.
import {
  type PrefsSnapshot, type UpdatesSnapshot, type WorkflowState, decodeClip, decodeJobError, decodeJobProgress,
  decodeJobTerminal, decodeMediaInfo, decodePrefsSnapshot, decodePreviewFrame, decodeProjectData, decodeScript,
  decodeSessionInfo, decodeStateEvent, decodeStateSnapshot, decodeToolchainSnapshot, decodeTranslateTarget,
  decodeUpdatesSnapshot, decodeWorkflowState, type ProjectData,
} from './generated/contract';

export type {
  Aspect, BannerConfig, Clip, ClipEdit, JobError, JobProgress, JobTerminal, MediaInfo, PreviewFrame, PreviewPlacement,
  ProjectData, RenderGeometry, Script, ScriptWarning, SessionInfo, StageState, StateEvent, StateSnapshot,
  SubtitleSegment, SubtitleStyle, ToolchainSnapshot, ToolchainStatus, TranslateTarget, WorkflowState,
} from './generated/contract';
export type FolderSnapshot = PrefsSnapshot;
export type UpdateSnapshot = UpdatesSnapshot;

// The stages the page shows; the core names them in `stage` fields.
export type Stage = 'extraction' | 'splitting' | 'rendering' | '';
export const asStage = (s: string): Stage => (s === 'extraction' || s === 'splitting' || s === 'rendering' ? s : '');

export const decodeProject = decodeProjectData;
export { decodeScript };
export const decodeClips = (v: unknown) => (Array.isArray(v) ? v.map(decodeClip) : []);
export const decodeWorkflow = decodeWorkflowState;
export const decodeSnapshot = decodeStateSnapshot;
export const decodeEvent = decodeStateEvent;
export const decodeProgress = decodeJobProgress;
export const decodeTerminal = decodeJobTerminal;
export { decodeJobError, decodeMediaInfo };
export const decodePreview = decodePreviewFrame;
export const decodeToolchain = decodeToolchainSnapshot;
export const decodeTargets = (v: unknown) => (Array.isArray(v) ? v.map(decodeTranslateTarget) : []);
export const decodeSession = decodeSessionInfo;
export const decodeFolder = decodePrefsSnapshot;

// A snapshot without a status is one of an update service that is off.
export const decodeUpdate = (v: unknown): UpdateSnapshot => {
  const u = decodeUpdatesSnapshot(v);
  return u.status ? u : { ...u, status: 'disabled' };
};
export const disabledUpdate = (): UpdateSnapshot => decodeUpdate({});

export const idleWorkflow = (): WorkflowState => ({
  ...decodeWorkflowState({}), mode: 'idle', phase: 'idle', clipIndex: -1,
});

export const defaultProject = (): ProjectData => ({
  name: '', targetTimeSec: 60, translateTo: '', videoPath: '', outputDir: '',
  banner: { imagePath: '', widthPct: 100, xPct: 50, yPct: 50, anchor: '', marginPx: 0 },
  subtitle: {
    fontFamily: 'Inter', fontSizePx: 48, colorHex: '#ffffff', outlineHex: '#000000', xPct: 50, yPct: 50, anchor: '',
    marginPx: 0,
  },
  aspect: { width: 9, height: 16 },
});
