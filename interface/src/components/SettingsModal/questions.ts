// The window's questions, shared by the frame and the panes that ask them too.
export const DISCARD_QUESTION = "Discard unsaved settings changes?";
export const GUIDANCE_QUESTION = "Save settings without your unsaved model guidance entry?";
