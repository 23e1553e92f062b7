// Values computed from the state record: readiness, reachability and the
// gating rules of project operations.
import type { Clip } from '../model';
import type { TKey } from '../i18n';
import type { UIState } from './store';

export type Screen = 'select' | 'extract' | 'split' | 'render';
export type GateKind = 'home' | 'new' | 'open' | 'resume';

export const isStarting = (s: UIState) =>
  s.bootstrap === 'idle' || s.bootstrap === 'loading' || s.session.status === 'unknown' || !s.toolchain ||
  s.toolchain.phase === 'checking';
export const isSignedIn = (s: UIState) => s.session.status === 'authenticated';
export const toolsReady = (s: UIState) => s.toolchain?.status.ready === true;
export const toolsSettled = (s: UIState) =>
  !!s.toolchain && !['checking', 'downloading', 'verifying', 'extracting'].includes(s.toolchain.phase);
// A clip counts as ready, and is labelled so, only when it is done and its
// file exists and is current (the core's needsRender checks both); a clip
// that is rendering or whose last render failed is not, whatever file it
// still has.
export const clipReady = (c: Clip) => c.status === 'done' && !!c.outputPath && !c.needsRender;
export const isBusy = (s: UIState) => s.workflow.phase === 'working' || s.workflow.phase === 'presenting';

export function reachable(s: UIState, screen: Screen): boolean {
  switch (screen) {
    case 'select':
      return true;
    case 'extract':
      return s.workflow.extraction.reached || (s.script?.segments.length ?? 0) > 0;
    case 'split':
      return s.workflow.splitting.reached || s.clips.length > 0;
    case 'render':
      return (
        s.workflow.rendering.reached ||
        s.clips.some((c) => c.outputPath !== '' || ['rendering', 'failed', 'done'].includes(c.status))
      );
  }
}

export const furthestScreen = (s: UIState): string => {
  const sc = (['render', 'split', 'extract'] as Screen[]).find((x) => reachable(s, x));
  return sc ? `/${sc}` : '/select';
};

export function landingRoute(s: UIState): string | null {
  if (s.bootstrap !== 'done' && s.bootstrap !== 'error') return null;
  if (!isSignedIn(s) || !toolsReady(s) || !toolsSettled(s) || !s.project) return null;
  return furthestScreen(s);
}

export const updatePromptShown = (s: UIState) => s.update.ready && !s.update.deferred && s.update.status !== 'installing';

// The key of the reason that blocks an operation, or null when allowed.
// `asIfNotSwitching` re-checks from inside a running switch.
export function gatingReason(s: UIState, kind: GateKind, asIfNotSwitching = false): TKey | null {
  if (s.projectSwitching && !asIfNotSwitching) return 'home.gating.switching';
  if (kind !== 'resume' && (isBusy(s) || s.job.status === 'running' || s.selection.starting)) return 'home.gating.busy';
  if (kind === 'home') return null;
  if (s.bootstrap !== 'done' && s.bootstrap !== 'error') return 'home.gating.bootstrap';
  if (!isSignedIn(s)) return 'home.gating.signIn';
  if (!toolsReady(s) || !toolsSettled(s)) return 'home.gating.tools';
  if (kind === 'new') {
    if (s.projectPreferences.busy || !s.projectPreferences.snapshot) return 'home.gating.folderLoading';
    if (!s.projectPreferences.snapshot.usable) return 'home.gating.folder';
  }
  return null;
}

// Draws the screen viewport inert: a switch, or a veiled job.
export const viewportInert = (s: UIState) =>
  s.projectSwitching ||
  (isBusy(s) && (s.workflow.mode === 'automatic' || s.workflow.clipIndex < 0));

export const veilShown = (s: UIState) =>
  s.workflow.phase === 'working' && (s.workflow.mode === 'automatic' || s.workflow.clipIndex < 0);

// Results exist: a script with segments or clips.
export const hasResults = (s: UIState) => (s.script?.segments.length ?? 0) > 0 || s.clips.length > 0;

export const allResultsCurrent = (s: UIState) =>
  s.clips.length > 0 && !s.workflow.splitting.stale && s.clips.every((c) => c.status === 'done' && !c.needsRender);
