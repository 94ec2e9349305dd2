/** The name a message gives a file: its own, or "Unknown file" for a record that never got one. */
export const nameInText = (f: { filename: string }): string => f.filename || "Unknown file";
