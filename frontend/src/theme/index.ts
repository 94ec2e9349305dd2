import { createVuetify } from "vuetify";
import {
  VAlert,
  VApp,
  VBadge,
  VBtn,
  VBtnToggle,
  VCard,
  VCardText,
  VCardTitle,
  VChip,
  VChipGroup,
  VDivider,
  VExpandTransition,
  VIcon,
  VList,
  VListItem,
  VMain,
  VMenu,
  VNavigationDrawer,
  VNumberInput,
  VProgressCircular,
  VSkeletonLoader,
  VSnackbarQueue,
  VTable,
  VTextField,
  VTooltip,
} from "vuetify/components";
import { darkColors, darkVariables, lightColors, lightVariables } from "./colors";

export type ThemePreference = "light" | "system" | "dark";

const textField = {
  variant: "outlined",
  color: "primary",
  density: "compact",
  rounded: "lg",
  hideDetails: "auto",
} as const;

export const componentDefaults = {
  VBtn: { rounded: true },
  VBtnToggle: { rounded: "xl" },
  VTextField: { ...textField, autocomplete: "suppress" },
  VNumberInput: { ...textField, autocomplete: "suppress", VBtn: { VIcon: { size: "x-small" } } },
  VTextarea: textField,
  VSelect: textField,
  VDialog: { maxHeight: "95svh", rounded: "xl" },
  VList: { density: "compact", slim: true },
  VNavigationDrawer: { VListItem: { rounded: "lg" } },
  VAlert: { rounded: "lg" },
};

/** The page's one Vuetify instance; `system` follows prefers-color-scheme. */
export function createAppVuetify() {
  return createVuetify({
    // Only what the pages use, so the one module stays small.
    components: {
      VAlert,
      VApp,
      VBadge,
      VBtn,
      VBtnToggle,
      VCard,
      VCardText,
      VCardTitle,
      VChip,
      VChipGroup,
      VDivider,
      VExpandTransition,
      VIcon,
      VList,
      VListItem,
      VMain,
      VMenu,
      VNavigationDrawer,
      VNumberInput,
      VProgressCircular,
      VSkeletonLoader,
      VSnackbarQueue,
      VTable,
      VTextField,
      VTooltip,
    },
    icons: { defaultSet: "mdi" },
    defaults: componentDefaults,
    theme: {
      defaultTheme: "system",
      themes: {
        light: { dark: false, colors: lightColors, variables: lightVariables },
        dark: { dark: true, colors: darkColors, variables: darkVariables },
      },
    },
  });
}

export const vuetify = createAppVuetify();

/** Sets an instance's global theme by name ("system" follows prefers-color-scheme). */
export function applyThemePreference(name: ThemePreference | string, instance = vuetify): Promise<void> {
  return instance.theme.change(name);
}
