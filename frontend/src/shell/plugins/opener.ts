// The opener plugin: web, mail and phone links in their default program, and
// files and folders of the allowed folders with theirs or in the file manager.
import { invoke } from "../core";

export function openUrl(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url });
}

export function openPath(path: string): Promise<void> {
  return invoke("plugin:opener|open_path", { path });
}
