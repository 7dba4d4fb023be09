// GitHub repository addresses as the user types them: which ones name a repository, the
// address a clone uses, and the folder name a clone would create.

export const GITHUB_HOST = "github.com";
export const GITHUB_SSH_HOST = "ssh.github.com";
export const GITHUB_CLI_DOWNLOAD = "https://cli.github.com/";
export const EXAMPLE_ADDRESS = `https://${GITHUB_HOST}/owner/repository.git`;
export const LOGIN_COMMAND = `gh auth login --hostname ${GITHUB_HOST} --git-protocol https --web`;

export type AddressForm = "https" | "ssh" | "ssh443";

export interface GitHubAddress {
  owner: string;
  repository: string;
  form: AddressForm;
}

const OWNER = /^[A-Za-z0-9][A-Za-z0-9-]{0,38}$/;
const REPOSITORY = /^[A-Za-z0-9._-]{1,100}$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

const PREFIXES: [string, AddressForm][] = [
  [`git@${GITHUB_HOST}:`, "ssh"],
  [`ssh://git@${GITHUB_HOST}/`, "ssh"],
  [`ssh://git@${GITHUB_SSH_HOST}:443/`, "ssh443"],
  [`https://${GITHUB_HOST}/`, "https"],
  [`http://${GITHUB_HOST}/`, "https"],
];

/** The repository a GitHub address names, or null. */
export function parseGitHubAddress(input: string): GitHubAddress | null {
  const trimmed = input.trim();
  if (CONTROL.test(trimmed)) return null;
  let text = trimmed.split(/[?#]/, 1)[0].replace(/\/+$/, "");
  const prefix = PREFIXES.find(([start]) => text.startsWith(start));
  if (!prefix) return null;
  text = text.slice(prefix[0].length);
  const parts = text.split("/");
  if (parts.length !== 2) return null;
  const [owner, rawName] = parts;
  const repository = rawName.length >= 4 && rawName.endsWith(".git") ? rawName.slice(0, -4) : rawName;
  if (!OWNER.test(owner) || !REPOSITORY.test(repository) || repository === "." || repository === "..") return null;
  return { owner, repository, form: prefix[1] };
}

/** The address a clone fetches from: https for https or http, the SSH form for SSH, port 443 unchanged. */
export function cloneAddress(address: GitHubAddress): string {
  const path = `${address.owner}/${address.repository}.git`;
  if (address.form === "ssh443") return `ssh://git@${GITHUB_SSH_HOST}:443/${path}`;
  if (address.form === "ssh") return `git@${GITHUB_HOST}:${path}`;
  return `https://${GITHUB_HOST}/${path}`;
}

const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i;

/** Whether the repository name is also a folder name macOS and Windows accept. */
export const portableFolderName = (name: string): boolean => !name.endsWith(".") && !RESERVED.test(name);

/** The address to clone and the folder name, or null when the address cannot be cloned. */
export function cloneTarget(input: string): { url: string; name: string } | null {
  const address = parseGitHubAddress(input);
  if (!address || !portableFolderName(address.repository)) return null;
  return { url: cloneAddress(address), name: address.repository };
}

/** The parent folder joined with the repository name. */
export function joinFolder(parent: string, name: string): string {
  return `${parent.replace(/\/+$/, "")}/${name}`;
}
