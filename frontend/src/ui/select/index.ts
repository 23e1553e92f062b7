// The Select screen: the settings column beside the composed preview.
export { SelectScreen } from './SelectScreen';
export { changeSource } from './edit';
