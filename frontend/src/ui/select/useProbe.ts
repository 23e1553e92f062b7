import { useEffect, useState } from 'react';
import { call } from '../../bridge/client';
import { decodeMediaInfo } from '../../model';
import { actions } from '../../state/store';
import { describeError } from '../../state/ops';
import { t as tr } from '../../i18n';

// Probes the shown video whenever its path changes; late answers are dropped.
export function useProbe(videoPath: string) {
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setFailed(false);
    if (!videoPath) {
      actions.patch((s) => ({ selection: { ...s.selection, mediaInfo: null, probing: false } }));
      return undefined;
    }
    let live = true;
    actions.patch((s) => ({ selection: { ...s.selection, probing: true } }));
    call('FFMPEGService', 'Probe', [videoPath]).then(
      (v) => {
        if (!live) return;
        actions.patch((s) => ({ selection: { ...s.selection, mediaInfo: decodeMediaInfo(v), probing: false } }));
      },
      (e) => {
        if (!live) return;
        setFailed(true);
        actions.patch((s) => ({ selection: { ...s.selection, mediaInfo: null, probing: false } }));
        const shown = describeError(e);
        actions.pushNotice(tr('errors.probe', { error: shown.text }), 'error', shown.details);
      },
    );
    return () => {
      live = false;
    };
  }, [videoPath]);
  return failed;
}
