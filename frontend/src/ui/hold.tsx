// The decision an automatic run waits for when the script it extracted
// received no translation at all: go on with the original language, or
// stop after the script (which stays as it is).
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { call } from '../bridge/client';
import { actions, useApp } from '../state/store';
import { cancelRunningJob } from '../state/ops';
import { log } from '../state/log';
import { ownLanguageName } from '../state/warnings';
import { DialogBox } from './confirm';

export const holdTranslationFailed = 'translation_failed';

export function TranslationHold() {
  const { t } = useTranslation();
  const wf = useApp((s) => s.workflow);
  const script = useApp((s) => s.script);
  const translateTo = useApp((s) => s.project?.translateTo ?? '');
  const [answering, setAnswering] = useState(false);
  const continueRef = useRef<HTMLButtonElement>(null);
  const held = wf.mode === 'automatic' && wf.phase === 'presenting' && wf.hold === holdTranslationFailed;

  useEffect(() => {
    if (!held) return;
    setAnswering(false);
    continueRef.current?.focus();
  }, [held, wf.jobID]);

  if (!held) return null;
  const code = script?.warnings[0]?.targetLanguage || translateTo;
  const language = ownLanguageName(code) || code;
  const total = script?.segments.length ?? 0;
  const answer = async (go: boolean) => {
    setAnswering(true);
    log.info('pipeline: translation hold answered', { run: wf.runID, job: wf.jobID, go });
    if (!go) {
      await cancelRunningJob();
      return;
    }
    try {
      await call('StoreService', 'AdvancePipeline', [wf.runID, wf.jobID]);
    } catch (e) {
      setAnswering(false);
      actions.pushError(e);
    }
  };
  return (
    <DialogBox
      overlayClassName="inset-x-0 bottom-0 top-11 z-[60]"
      className="w-[min(500px,90vw)]"
      labelledBy="hold-title"
      describedBy="hold-body"
      onEscape={() => {
        if (!answering) void answer(false);
      }}
    >
      <h2 id="hold-title" className="font-semibold text-amber-100">
        {t('extract.hold.title', { language })}
      </h2>
      <p id="hold-body" className="mt-2 text-sm text-neutral-200">
        {t('extract.hold.body', { total })}
      </p>
      <div className="mt-5 flex justify-end gap-2">
        <button ref={continueRef} type="button" className="btn btn-primary" disabled={answering} onClick={() => void answer(true)}>
          {t('extract.hold.continue')}
        </button>
        <button type="button" className="btn" disabled={answering} onClick={() => void answer(false)}>
          {t('app.cancel')}
        </button>
      </div>
    </DialogBox>
  );
}
