// The project draft and the clip drafts: edits held in the store until they
// are written through the write queue. The project draft is written 140 ms
// after its last edit (or at once); a clip draft when it is committed (a
// blur, a flush). Owns the project draft's timer and the commits in flight.
import { call } from '../../bridge/client';
import type { Clip, ClipEdit, ProjectData } from '../../model';
import { t } from '../../i18n';
import { actions, get, type ClipDraft } from '../store';
import { formatClock, parseClock } from '../clock';
import { log, messageOf } from '../log';
import { describeError } from '../errors';
import { enqueueWrite, waitForQueue } from './writes';
import { refreshSnapshot } from './snapshot';

export const projectDebounceMs = 140;

const held = {
  projectTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  // The commit of each draft object, while it runs: a blur and a flush that
  // follows it at once share one write, so an edit is sent once and in order.
  commits: new Map<ClipDraft, Promise<void>>(),
};

const stopProjectTimer = () => {
  clearTimeout(held.projectTimer);
  held.projectTimer = undefined;
};

// Replaces the project draft; it is written 140 ms after the last edit, or
// at once with `immediate`.
export function editProject(next: ProjectData, immediate = false): Promise<void> {
  actions.patch({ projectDraft: next });
  stopProjectTimer();
  if (immediate) return saveProjectDraft();
  held.projectTimer = setTimeout(() => {
    held.projectTimer = undefined;
    saveProjectDraft().catch(() => undefined);
  }, projectDebounceMs);
  return Promise.resolve();
}

export async function saveProjectDraft(): Promise<void> {
  stopProjectTimer();
  const draft = get().projectDraft;
  if (!draft) return;
  try {
    await enqueueWrite(() => call('StoreService', 'SetProject', [draft]));
  } catch (e) {
    log.error('editor: project save failed', { error: messageOf(e) });
    actions.pushNotice(t('errors.saveProject'));
    throw e;
  }
  actions.setProject(draft);
  if (get().projectDraft === draft) actions.patch({ projectDraft: null });
}

export function clipDraftFrom(index: number): ClipDraft | null {
  const clip = get().clips.find((c) => c.index === index);
  return clip ? clipDraftOf(clip) : null;
}

// The editor texts of a stored clip.
export function clipDraftOf(clip: Clip): ClipDraft {
  return {
    start: formatClock(clip.startMs),
    end: formatClock(clip.endMs),
    cues: clip.segments.map((s) => ({ id: s.id, start: formatClock(s.startMs), end: formatClock(s.endMs), text: s.text })),
    dirty: false,
    error: null,
  };
}

export function editClipDraft(index: number, change: (d: ClipDraft) => ClipDraft): void {
  const base = get().clipDrafts[index] ?? clipDraftFrom(index);
  if (!base) return;
  const next = { ...change(base), dirty: true, error: null };
  actions.patch((s) => ({ clipDrafts: { ...s.clipDrafts, [index]: next } }));
}

export function discardClipDraft(index: number): void {
  actions.patch((s) => {
    const clipDrafts = { ...s.clipDrafts };
    delete clipDrafts[index];
    return { clipDrafts };
  });
}

const setDraftError = (index: number, draft: ClipDraft, failure: unknown) => {
  const { text, details } = describeError(failure);
  actions.patch((s) =>
    s.clipDrafts[index] === draft ? { clipDrafts: { ...s.clipDrafts, [index]: { ...draft, error: text, errorDetails: details } } } : {},
  );
};

export function commitClipDraft(index: number): Promise<void> {
  const draft = get().clipDrafts[index];
  if (!draft?.dirty) return Promise.resolve();
  const running = held.commits.get(draft);
  if (running) return running;
  let edit: ClipEdit;
  try {
    edit = {
      startMs: parseClock(draft.start),
      endMs: parseClock(draft.end),
      segments: draft.cues.map((c) => ({ id: c.id, startMs: parseClock(c.start), endMs: parseClock(c.end), text: c.text })),
    };
  } catch (e) {
    setDraftError(index, draft, e);
    return Promise.reject(e);
  }
  // The snapshot read and the draft's drop run inside the queued write: a
  // flush that waits for the queue finds the saved draft already gone.
  const run = enqueueWrite(async () => {
    await call('StoreService', 'UpdateClipContent', [index, edit]);
    await refreshSnapshot();
    if (get().clipDrafts[index] === draft) discardClipDraft(index);
  })
    .catch((e) => {
      setDraftError(index, draft, e);
      log.error('editor: clip save failed', { index, error: messageOf(e) });
      throw e;
    })
    .finally(() => held.commits.delete(draft));
  held.commits.set(draft, run);
  return run;
}

// Writes every draft and waits until the queue is still; rejects with the
// first failure once every draft was tried.
export async function flushEdits(): Promise<void> {
  let first: unknown = null;
  const note = (e: unknown) => {
    if (first === null) first = e;
  };
  await waitForQueue();
  await saveProjectDraft().catch(note);
  for (const key of Object.keys(get().clipDrafts)) await commitClipDraft(Number(key)).catch(note);
  await waitForQueue();
  if (first !== null) throw first;
}

// For tests: no timer running, no commit in flight.
export function resetDrafts(): void {
  held.commits.clear();
  stopProjectTimer();
}
