// Page binding of the encrypted secret-store plugin ("stronghold"), which
// keeps the legacy vault file. Every call names the vault file.
import { invoke } from "../shell/core";

export class Stronghold {
  private constructor(readonly path: string) {}

  /** Opens the vault file with the pass phrase; a missing file gives an empty vault. */
  static async load(path: string, password: string): Promise<Stronghold> {
    await invoke("plugin:stronghold|initialize", { snapshotPath: path, password });
    return new Stronghold(path);
  }

  loadClient(client: string): Promise<void> {
    return invoke("plugin:stronghold|load_client", { snapshotPath: this.path, client });
  }

  createClient(client: string): Promise<void> {
    return invoke("plugin:stronghold|create_client", { snapshotPath: this.path, client });
  }

  async getRecord(client: string, key: string): Promise<Uint8Array | null> {
    const v = await invoke<number[] | null>("plugin:stronghold|get_store_record", {
      snapshotPath: this.path,
      client,
      key,
    });
    return v === null || v === undefined ? null : Uint8Array.from(v);
  }

  insertRecord(client: string, key: string, value: Uint8Array): Promise<void> {
    return invoke("plugin:stronghold|save_store_record", {
      snapshotPath: this.path,
      client,
      key,
      value: Array.from(value),
      lifetime: null,
    });
  }

  /** Writes the vault to its file. */
  save(): Promise<void> {
    return invoke("plugin:stronghold|save", { snapshotPath: this.path });
  }

  /** Unloads the vault without saving; its key is freed. */
  unload(): Promise<void> {
    return invoke("plugin:stronghold|destroy", { snapshotPath: this.path });
  }
}
