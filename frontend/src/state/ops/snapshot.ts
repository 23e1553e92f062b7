// Reading the core's state into the store: the project snapshot (with the
// notices it asks for once), the transcript, and the session. Owns what was
// already told about and the count of transcript reads.
import { call, isCancelled } from '../../bridge/client';
import type { Script, SessionInfo } from '../../model';
import { t } from '../../i18n';
import { actions, get, rev } from '../store';
import { log, messageOf } from '../log';

const told = {
  // Kept files already told about; a snapshot names them until the next load.
  kept: new Set<string>(),
  // The unprotected folder last told about: told again only after a snapshot
  // without the warning (another project, or the same one reopened).
  unlocked: null as string | null,
  // Transcript reads started; an answer that a later read overtook is dropped.
  transcriptReads: 0,
};

export async function refreshSnapshot(): Promise<void> {
  const snap = await call('StoreService', 'GetSnapshot');
  actions.applySnapshot(snap);
  for (const path of snap.keptFiles) {
    if (told.kept.has(path)) continue;
    told.kept.add(path);
    log.warn('project: damaged file kept aside', { path });
    actions.pushNotice(t('errors.keptUnreadable', { path }), 'info');
  }
  if (!snap.unlocked) {
    told.unlocked = null;
  } else if (told.unlocked !== snap.project.outputDir) {
    told.unlocked = snap.project.outputDir;
    log.warn('project: folder open without a lock', { path: snap.project.outputDir });
    // It stays until dismissed: it holds for as long as the project is open.
    actions.pushNotice(t('errors.projectUnlocked', { path: snap.project.outputDir }), 'error');
  }
}

// Reads the transcript for the stored script and clips as they are now; an
// answer that a later read overtook is dropped. A failure keeps what was
// shown (the stored script, or the last transcript).
export async function refreshTranscript(): Promise<void> {
  const script = get().script;
  if (!script) return;
  const n = ++told.transcriptReads;
  try {
    const value = await call('StoreService', 'GetTranscript');
    if (n === told.transcriptReads) actions.patch({ transcript: { script, value } });
  } catch (e) {
    if (!isCancelled(e)) log.warn('ui: transcript read failed', { error: messageOf(e) });
  }
}

// Whether two scripts hold the same cues (a snapshot decodes a new object
// for an unchanged script).
export function sameCues(a: Script, b: Script): boolean {
  if (a === b) return true;
  if (a.segments.length !== b.segments.length || a.language !== b.language) return false;
  return a.segments.every((x, i) => {
    const y = b.segments[i];
    return x.id === y.id && x.startMs === y.startMs && x.endMs === y.endMs && x.text === y.text;
  });
}

// The login answer and the "auth:changed" event carry the same revision:
// its warning is shown once.
export function applySession(info: SessionInfo): void {
  const held = rev(get(), 'auth');
  if (info.revision < held) return;
  actions.patch((s) => ({ revisions: { ...s.revisions, auth: info.revision } }));
  if (info.username) actions.sessionAuthenticated(info);
  else actions.sessionAnonymous();
  if (info.warning && info.revision > held) actions.pushNotice(info.warning, 'info');
}

// For tests: nothing told about yet.
export function resetSnapshot(): void {
  told.kept.clear();
  told.unlocked = null;
  told.transcriptReads = 0;
}
