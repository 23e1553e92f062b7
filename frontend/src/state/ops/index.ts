// The operations the screens run, in slices with one concern each:
//   writes    the write queue (every store write in order)
//   snapshot  reading the core's state (snapshot, transcript, session)
//   drafts    the project and clip drafts, written through the queue
//   actions   store actions, stages, project switches, folder, updates
//   events    the event bridge and the re-read after a reconnection
//   startup   the start-up sequence
// Each slice owns its state in one object; `resetOps` resets them all.
import { isCancelled } from '../../bridge/client';
import { resetProgress } from '../progress';
import { resetWrites } from './writes';
import { resetSnapshot } from './snapshot';
import { resetDrafts } from './drafts';
import { resetEvents } from './events';
import { resetStartup } from './startup';

export { describeError, errorText } from '../errors';
export { enqueueWrite } from './writes';
export { applySession, refreshSnapshot, refreshTranscript, sameCues } from './snapshot';
export {
  clipDraftFrom, clipDraftOf, commitClipDraft, discardClipDraft, editClipDraft, editProject, flushEdits, projectDebounceMs,
  saveProjectDraft,
} from './drafts';
export {
  applyToolchainResult, cancelRunningJob, goHome, newProject, openProject, renderClip, requestProjectFolder, rerenderAll,
  runStoreAction, runUpdateAction, startStage, switchProject,
} from './actions';
export { longJobMs, rereadAll, settleJobFromWorkflow, startEventBridge } from './events';
export { bootstrap } from './startup';
export { isCancelled };

// For tests: forget the started bridge and start-up, the queue, the drafts'
// timer and commits, and what was told about.
export function resetOps(): void {
  resetSnapshot();
  resetEvents();
  resetStartup();
  resetWrites();
  resetDrafts();
  resetProgress();
}
