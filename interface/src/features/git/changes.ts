// Who hears that the Git tab changed the checkout: the repository status and automatic
// publishing read again after every Git change.
export const gitChanged = new Set<() => void>();
