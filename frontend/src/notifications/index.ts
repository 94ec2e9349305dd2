export * from "./notices";
export * from "./confirm";
export { bringToFront } from "./window";
