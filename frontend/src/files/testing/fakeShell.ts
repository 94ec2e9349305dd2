import { toBase64 } from "../../shell/plugins/bytes";
import { FakeShell as BridgeShell, installAs, type Handler } from "../../testing/fakeShell";

// The bridge stand-in of the files tests: on top of the common one, an
// in-memory data folder with the editors' lock files, folder watches, the
// deep-link event and the host commands.
interface FakeWatch {
  rid: number;
  folder: string;
  channel: number;
  closed: boolean;
}

export class FakeShell extends BridgeShell {
  /** The data folder: files with their text, and folders. */
  fsFiles = new Map<string, string>();
  fsDirs = new Set<string>();
  /** Files the system refuses to remove (an editor or viewer holds them). */
  held = new Set<string>();
  /** Modification times of the files, in ms (the test clock's time of the last write). */
  mtimes = new Map<string, number>();
  /** Change times (ms; any change of the file sets it to the test clock's time) and inode numbers. */
  ctimes = new Map<string, number>();
  inodes = new Map<string, number>();
  private lastInode = 100;
  watches: FakeWatch[] = [];

  // ---- test helpers ----
  addFile(path: string, text = "content") {
    this.fsFiles.set(path, text);
    this.mtimes.set(path, Date.now());
    this.ctimes.set(path, Date.now());
    this.inodes.set(path, ++this.lastInode);
    this.addDir(parent(path));
  }
  /** The user saves the document: new text and a later modification time. */
  saveEdit(path: string, text = "edited") {
    this.fsFiles.set(path, text);
    this.mtimes.set(path, Date.now());
    this.ctimes.set(path, Date.now());
  }
  /** A tool sets the modification time back (`touch -r`, `cp -p`): the change time moves on all the same. */
  putBackTime(path: string, mtimeMs: number) {
    this.mtimes.set(path, mtimeMs);
    this.ctimes.set(path, Date.now());
  }
  /** An editor saves by writing a new file and renaming it over the old one, keeping the old time. */
  renameSave(path: string, text: string, mtimeMs = this.mtimes.get(path) ?? Date.now()) {
    this.addFile(path, text);
    this.mtimes.set(path, mtimeMs);
  }
  addDir(path: string) {
    for (let p = path; p && p !== "/"; p = parent(p)) this.fsDirs.add(p);
  }
  /** The file's modification time in nanoseconds, as the host gives it. */
  mtimeNs(path: string): string {
    return String(BigInt(this.mtimes.get(path) ?? 0) * BigInt(1_000_000));
  }
  /** The nanosecond texts and the file id that the host's stat gives. */
  stampNs(path: string) {
    const ns = (ms: number | undefined) => String(BigInt(ms ?? 0) * BigInt(1_000_000));
    return { mtimeNs: this.mtimeNs(path), ctimeNs: ns(this.ctimes.get(path)), fileId: `42:${this.inodes.get(path) ?? 0}` };
  }
  has(path: string): boolean {
    return this.fsFiles.has(path) || this.fsDirs.has(path);
  }
  /** An office editor opens the document: its lock file appears and the file is held. */
  openInEditor(path: string) {
    this.addFile(this.lockPathOf(path), "");
    this.held.add(path);
  }
  closeEditor(path: string) {
    this.fsFiles.delete(this.lockPathOf(path));
    this.held.delete(path);
  }
  lockPathOf(path: string): string {
    const name = path.slice(path.lastIndexOf("/") + 1);
    return `${parent(path)}/~$${name.length > 2 ? name.slice(2) : name}`;
  }
  openWatches(): FakeWatch[] {
    return this.watches.filter((w) => !w.closed);
  }
  /** One gathered event of the watch on a folder. */
  fireWatch(folder: string, paths: string[]) {
    for (const w of this.openWatches().filter((x) => x.folder === folder)) {
      this.channels.get(w.channel)?.({ kind: "modify", paths });
    }
  }
  storedFiles(): any[] | undefined {
    return this.saved.get("files.json")?.checkedOutFiles as any[] | undefined;
  }

  private children(dir: string): { name: string; isDirectory: boolean }[] {
    const out: { name: string; isDirectory: boolean }[] = [];
    for (const d of this.fsDirs) if (parent(d) === dir) out.push({ name: d.slice(dir.length + 1), isDirectory: true });
    for (const f of this.fsFiles.keys()) if (parent(f) === dir) out.push({ name: f.slice(dir.length + 1), isDirectory: false });
    return out;
  }

  protected override defaults(): Record<string, Handler> {
    return {
      ...super.defaults(),
      "plugin:fs|exists": ({ path }) => this.has(path),
      "plugin:fs|stat": ({ path }) => {
        if (!this.has(path)) throw `stat ${path}: No such file or directory (os error 2)`;
        const isFile = this.fsFiles.has(path);
        const mtime = this.mtimes.get(path) ?? 0;
        const size = isFile ? this.fsFiles.get(path)!.length : 0;
        return { isFile, isDirectory: !isFile, isSymlink: false, size, mtime, ...this.stampNs(path), atime: null, birthtime: null };
      },
      "plugin:fs|mkdir": ({ path }) => {
        this.addDir(path);
        return null;
      },
      "plugin:fs|read_dir": ({ path }) => {
        if (!this.fsDirs.has(path)) throw `read_dir ${path}: No such file or directory (os error 2)`;
        return this.children(path).map((c) => ({ ...c, isFile: !c.isDirectory, isSymlink: false }));
      },
      "plugin:fs|read_file": ({ path }) => {
        const text = this.fsFiles.get(path);
        if (text === undefined) throw `read_file ${path}: No such file or directory (os error 2)`;
        return toBase64(new TextEncoder().encode(text));
      },
      "plugin:fs|remove": ({ path, options }) => {
        if (options?.expect) {
          if (!this.fsFiles.has(path)) return "gone";
          const now: Record<string, unknown> = { size: this.fsFiles.get(path)!.length, ...this.stampNs(path) };
          if (Object.entries(options.expect).some(([k, v]) => v !== undefined && now[k] !== v)) return "changed";
        }
        if (this.fsFiles.has(path)) {
          if (this.held.has(path)) throw `remove ${path}: The process cannot access the file (os error 32)`;
          this.fsFiles.delete(path);
          return options?.expect ? "removed" : null;
        }
        if (!this.fsDirs.has(path)) throw `remove ${path}: No such file or directory (os error 2)`;
        const inside = (p: string) => p.startsWith(`${path}/`);
        if (!options?.recursive && this.children(path).length > 0) throw `remove ${path}: Directory not empty (os error 39)`;
        if ([...this.held].some(inside)) throw `remove ${path}: The process cannot access the file (os error 32)`;
        for (const f of [...this.fsFiles.keys()]) if (inside(f)) this.fsFiles.delete(f);
        for (const d of [...this.fsDirs]) if (inside(d)) this.fsDirs.delete(d);
        this.fsDirs.delete(path);
        return null;
      },
      "plugin:fs|watch": ({ paths, onEvent }) => {
        const rid = this.next++;
        this.watches.push({ rid, folder: paths[0], channel: onEvent.id, closed: false });
        return rid;
      },
      "plugin:resources|close": ({ rid }) => {
        const w = this.watches.find((x) => x.rid === rid);
        if (w) w.closed = true;
        return null;
      },
      is_office_locked: ({ path }) => {
        const i = path.lastIndexOf("/");
        const dir = path.slice(0, i);
        const name = [...path.slice(i + 1)];
        const short = name.length > 2 ? name.slice(2).join("") : name.join("");
        return [`~$${short}`, `~$${name.join("")}`, `.~lock.${name.join("")}#`].some((n) => this.has(`${dir}/${n}`));
      },
      open_data_path: () => null,
      reveal_data_path: () => null,
      "plugin:deep-link|get_current": () => null,
    };
  }
}

export function parent(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

export { removeShell } from "../../testing/fakeShell";

export function installShell(handlers: Record<string, Handler> = {}): FakeShell {
  return installAs(new FakeShell(handlers));
}
