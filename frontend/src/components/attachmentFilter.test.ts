import { describe, expect, it } from "vitest";
import { extensionLabel, filterAttachments, isFilterActive, matchesType } from "./attachmentFilter";

const names = (xs: { filename: string }[]) => xs.map((x) => x.filename);
const files = ["Site Plan.pdf", "photos/site.JPG", "floorplan.docx", "notes.txt", "README"].map((filename) => ({ filename }));

describe("related attachment filter", () => {
  it("text matches any case and keeps store order", () => {
    expect(names(filterAttachments(files, "PLAN", []))).toEqual(["Site Plan.pdf", "floorplan.docx"]);
    expect(names(filterAttachments(files, "  ", []))).toHaveLength(5);
  });

  it("text and names match whether either is composed or decomposed", () => {
    const composed = "fa\u00e7ade";
    const decomposed = "fac\u0327ade";
    const stored = [`${decomposed}.docx`, `${composed} plan.pdf`, "facade.txt"].map((filename) => ({ filename }));
    for (const typed of [composed, decomposed, composed.toUpperCase(), decomposed.toUpperCase()])
      expect(names(filterAttachments(stored, typed, [])), typed).toEqual([`${decomposed}.docx`, `${composed} plan.pdf`]);
  });

  it("types combine with or, text and types with and", () => {
    expect(names(filterAttachments(files, "", ["image", "pdf"]))).toEqual(["Site Plan.pdf", "photos/site.JPG"]);
    expect(names(filterAttachments(files, "plan", ["pdf"]))).toEqual(["Site Plan.pdf"]);
  });

  it("a name without a dot matches only when the whole name is an extension", () => {
    expect(matchesType("README", "document")).toBe(false);
    expect(matchesType("PDF", "pdf")).toBe(true);
    expect(extensionLabel("README")).toBeUndefined();
    expect(extensionLabel(".hidden")).toBeUndefined();
  });

  it("a sub-folder name with an upper-case extension is an image labelled JPG", () => {
    expect(matchesType("photos/site.JPG", "image")).toBe(true);
    expect(extensionLabel("photos/site.JPG")).toBe("JPG");
  });

  it("is active with non-blank text or a chosen type", () => {
    expect(isFilterActive(" ", [])).toBe(false);
    expect(isFilterActive("a", [])).toBe(true);
    expect(isFilterActive("", ["pdf"])).toBe(true);
  });
});
