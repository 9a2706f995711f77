// The theme: "dark" or "light" fix it, anything else follows the system.
import { createContext, useContext, useEffect, useState } from "react";

export type ThemeChoice = "dark" | "light" | "system";
export const THEME_KEY = "tavik_theme";

export function storedTheme(): ThemeChoice {
  try {
    const v = localStorage.getItem(THEME_KEY);
    return v === "dark" || v === "light" ? v : "system";
  } catch {
    return "system";
  }
}

const media = () => window.matchMedia("(prefers-color-scheme: dark)");

export function useTheme(): [boolean, ThemeChoice, (c: ThemeChoice) => void] {
  const [choice, setChoice] = useState<ThemeChoice>(storedTheme);
  const [systemDark, setSystemDark] = useState(() => media().matches);
  useEffect(() => {
    const mq = media();
    const on = (e: MediaQueryListEvent) => setSystemDark(e.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, []);
  const dark = choice === "dark" || (choice === "system" && systemDark);
  useEffect(() => {
    document.documentElement.dataset.theme = dark ? "dark" : "light";
    document.documentElement.style.colorScheme = dark ? "dark" : "light";
  }, [dark]);
  const choose = (c: ThemeChoice) => {
    try {
      localStorage.setItem(THEME_KEY, c);
    } catch {
      // Storage may be unavailable; the choice then lasts for this page.
    }
    setChoice(c);
  };
  return [dark, choice, choose];
}

export function useNarrow(): boolean {
  const q = "(max-width: 767px)";
  const [narrow, setNarrow] = useState(() => window.matchMedia(q).matches);
  useEffect(() => {
    const mq = window.matchMedia(q);
    const on = (e: MediaQueryListEvent) => setNarrow(e.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, []);
  return narrow;
}

// The theme choice and its setter, for pages below the shell.
export const ThemeChoiceContext = createContext<[ThemeChoice, (c: ThemeChoice) => void]>(["system", () => undefined]);
export const useThemeChoice = () => useContext(ThemeChoiceContext);
