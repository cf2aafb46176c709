import { describe, expect, it } from "vitest";
import { StreamLanguage } from "@codemirror/language";
import { chooseLanguage } from "../../../src/screens/editor/language";

describe("chooseLanguage", () => {
  it.each([
    ["/srv/app/Dockerfile", "Dockerfile"],
    ["/srv/app/dockerfile.prod", "Dockerfile"],
    ["/srv/app/DOCKERFILE", "Dockerfile"],
    ["/home/ci/.env", "Shell"],
    ["/home/ci/.env.local", "Shell"],
    ["/home/ci/.bashrc", "Shell"],
    ["/home/ci/.bash_profile", "Shell"],
    ["/home/ci/.profile", "Shell"],
    ["/home/ci/.zshrc", "Shell"],
    ["/home/ci/.zprofile", "Shell"],
    ["/home/ci/aliases.zsh", "Shell"],
    ["/etc/nginx.conf", "Nginx"],
    ["/opt/nginx-site.conf", "Nginx"],
    ["/etc/nginx/sites-available/default", "Nginx"],
    ["/etc/nginx/mime.types", "Nginx"],
    ["/etc/nginx/conf.d/site.conf", "Properties files"],
    ["/etc/sysctl.conf", "Properties files"],
    ["/etc/app.cfg", "Properties files"],
    ["/etc/systemd/system/web.service", "Properties files"],
    ["/etc/systemd/system/web.socket", "Properties files"],
    ["/etc/systemd/system/backup.timer", "Properties files"],
    ["/etc/systemd/system/multi-user.target", "Properties files"],
    ["/etc/systemd/system/data.mount", "Properties files"],
    ["/srv/app/main.py", "Python"],
    ["/srv/app/index.ts", "TypeScript"],
    ["/srv/app/config.yaml", "YAML"],
    ["/srv/app/package.json", "JSON"],
    ["/srv/app/deploy.sh", "Shell"],
    ["/srv/app/README.md", "Markdown"],
    ["/srv/app/CMakeLists.txt", "CMake"],
  ])("%s is %s", (path, name) => {
    expect(chooseLanguage(path)?.name).toBe(name);
  });

  it.each(["/srv/app/notes", "/var/log/syslog", "/tmp/data.unknownext"])("%s has no language", (path) => {
    expect(chooseLanguage(path)).toBeNull();
  });

  it("loads the legacy modes it names", async () => {
    for (const path of ["/x/Dockerfile", "/x/.bashrc", "/x/nginx.conf", "/x/a.service"]) {
      const support = await chooseLanguage(path)!.load();
      expect(support.language).toBeInstanceOf(StreamLanguage);
    }
  });
});
