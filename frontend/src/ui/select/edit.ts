// The Select screen's edits of the shown project: each goes to the project
// draft (written after a quiet pause, or at once with `immediate`).
import type { ProjectData } from '../../model';
import { get } from '../../state/store';
import { hasResults } from '../../state/derived';
import { editProject } from '../../state/ops';
import { shownProject, withSource } from '../../state/project';
import { t as tr } from '../../i18n';
import { askConfirm } from '../confirm';

export const update = (fn: (p: ProjectData) => ProjectData, immediate = false) =>
  editProject(fn(shownProject(get())), immediate).catch(() => undefined);

// `opener` is the button that asked, for focus after the confirmation.
export async function changeSource(path: string, opener: HTMLElement | null = null): Promise<void> {
  const s = get();
  const cur = shownProject(s);
  if (path === cur.videoPath) return;
  if (hasResults(s) && !(await askConfirm(tr('select.sourceChangeConfirm'), { destructive: true, returnTo: opener }))) return;
  await editProject(withSource(shownProject(get()), path), true).catch(() => undefined);
}
