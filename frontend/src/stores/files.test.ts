import { describe, expect, it, vi } from "vitest";
import { record, seed, setupEach } from "../files/testing/setup";

vi.mock("../files/coreDeps", () => import("../files/testing/fakeCore"));
vi.mock("./app", () => import("../files/testing/fakeCore"));

const ctx = setupEach();
const PATH = "/data/Valuations/1234/Editing/a.docx";

describe("reveal in folder", () => {
  // The host's text names its command and the path; the user reads the path and the reason.
  it.each([
    [
      `reveal_item_in_dir ${PATH}: no file manager answered (no session bus); opening /data/Valuations/1234/Editing failed: no program is set to open folders`,
      `Could not show ${PATH} in its folder: no file manager answered (no session bus); opening /data/Valuations/1234/Editing failed: no program is set to open folders`,
    ],
    [
      `reveal_item_in_dir ${PATH}: No such file or directory (os error 2)`,
      `Could not show ${PATH} in its folder: No such file or directory (os error 2)`,
    ],
    ["bridge gone", `Could not show ${PATH} in its folder: bridge gone`],
  ])("a failure is a dialog in words, not an unexpected error (%#)", async (failure, shown) => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [record({ id: "a", filename: "a.docx", localPath: PATH })]);
    shell.on("reveal_data_path", () => {
      throw failure;
    });
    await expect(files.openFileLocation("a")).resolves.toBeUndefined();
    expect(notices.seen).toEqual([{ kind: "error", text: shown }]);
  });
});
