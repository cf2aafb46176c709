// The page's first module, loaded on its own ahead of the main module: the start-up calls leave while the
// main module is still being fetched and compiled, and their replies are usually in before it runs.
import { beginStartup } from "./frame/startup";

export const startup = beginStartup();
