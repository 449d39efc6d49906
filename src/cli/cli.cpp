/*
 * Turns the command line into a call of one command and its result into an exit code. Run looks
 * the first word up in a constant table, whose rows also feed the usage text, the per-command help
 * and the suggestions for mistyped names. Commands write their output to app.out and return a
 * status; Run alone prints a returned error, to the error stream, and maps it to 0 or 1.
 */
#include "cli/cli.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/update.h"
#include "runtime/error.h"
#include "version/version.h"

namespace tavik::cli {

namespace {

// Adapts RunUpdate, which takes the two streams separately, to the signature the table needs.
base::Status RunUpdateCommand(const App& app, std::span<const std::string> args) {
  return RunUpdate(app.out, app.err, args);
}

// The order of the rows is the order in the usage text, and it also settles ties in Closest.
constexpr Command kCommands[] = {
    {"help", "[komut]", "komutlari ve kullanimlarini gosterir", RunHelp},
    {"version", "", "surum bilgisini yazar", RunVersion},
    {"serve", "<dosya> [--port N] [--watch] [--background]", "dosyayi okuyup calistirir", RunServe},
    {"status", "", "calisan tavik sureclerini listeler", RunStatus},
    {"stop", "<pid>", "calisan bir sureci durdurur", RunStop},
    {"restart", "<pid>", "calisan bir sureci yeniden baslatir", RunRestart},
    {"logs", "<pid> [--lines N] [--follow]", "surecin log dosyasini gosterir", RunLogs},
    {"cache", "<list|info|clear> [--dir yol]", "kaynak/AST cache'ini yonetir", RunCache},
    {"update", kUpdateSynopsis, kUpdateSummary, RunUpdateCommand},
};

// Matches the exact name only. The pointer leads into the constant table, so it stays valid; null
// means no such command.
const Command* Find(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// "name synopsis", trimmed.
std::string Synopsis(const Command& c) {
  // A command without arguments, such as version, would otherwise end in the joining space.
  return std::string(base::TrimSpace(std::string(c.name) + " " + std::string(c.args)));
}

// Returns an empty string for commands that need no more than synopsis and summary; RunHelp then
// leaves the section out.
std::string LongHelp(std::string_view name) {
  if (name == "serve") {
    return "bayraklar:\n"
           "  --port N       CLI portu; uygulama icindeki port ayarini ezer\n"
           "  --watch        dosya degistigi anda cache'i gecersiz kilar ve yeniden calistirir\n"
           "  --background   uygulamayi arka planda baslatir, ciktiyi .logs/YYYYMMDD.log "
           "dosyasina yazar\n"
           "  --production   uretim kipi (TAVIK_ENV=production gibi); cikti varsayilan olarak "
           "out.log dosyasina gider\n"
           "  --log dosya    iki cikti akisini bu dosyaya ekler (uygulama dizinine gore)\n"
           "\n"
           "ornekler:\n"
           "  tavik serve hello.tavik\n"
           "  tavik serve main.tavik --port 8080\n"
           "  tavik serve main.tavik --watch\n"
           "  tavik serve main.tavik --background";
  }
  if (name == "logs") {
    return "bayraklar:\n"
           "  --lines N   gosterilecek son satir sayisi (varsayilan 50)\n"
           "  --follow    yeni satirlari beklemeye devam eder\n"
           "\n"
           "log dosyalari uygulamanin kendi dizinindedir: .logs/YYYYMMDD.log";
  }
  if (name == "cache") {
    return "alt komutlar:\n"
           "  list    bellenen dosyalari listeler\n"
           "  info    cache ozetini yazar\n"
           "  clear   cache dizinini siler\n"
           "\n"
           "bayraklar:\n"
           "  --dir yol   uygulama dizini (varsayilan: bulundugunuz dizin)\n"
           "\n"
           "Tavikdil derlemez; kaynak -> AST donusumunu belleyip dosya degismedikce\n"
           "yeniden ayristirmaz.";
  }
  if (name == "update") return UpdateLongHelp();
  if (name == "status") {
    return "calisan surecler kullanici duzeyinde kayitlidir (~/.tavik/run).\n"
           "Sonlanmis sureclerin kayitlari bu komut calistiginda temizlenir.";
  }
  return "";
}

void PrintUsage(std::ostream& out) {
  size_t width = 0;
  // The widest "name args" sets the column: serve, for example, counts 5 + 1 + 43 = 49.
  for (const Command& c : kCommands) width = std::max(width, c.name.size() + 1 + c.args.size());
  std::string s = base::Sprintf("%s - AT, CALISTIR\n\n", version::ShortLine());
  s += "kullanim:\n  tavik <komut> [argumanlar]\n\nkomutlar:\n";
  for (const Command& c : kCommands) {
    s += base::Sprintf("  %-*s  %s\n", width, Synopsis(c), c.summary);
  }
  s += "\nnot: Tavikdil derlenmez. 'build' ve 'run' komutlari yoktur;\n"
       "     'tavik serve <dosya>' dosyayi okuyup dogrudan calistirir.\n";
  out << s;
}

}  // namespace

std::span<const Command> Commands() { return kCommands; }

// Picks the command that shares the longest prefix with word, and none if fewer than two
// characters agree. "stat" shares four with status and two with stop, so status wins. For "st"
// both share two, and the strict comparison keeps status, the earlier row.
std::string Closest(std::string_view word) {
  size_t best = 0;
  std::string_view name;
  for (const Command& c : kCommands) {
    size_t n = 0;
    while (n < word.size() && n < c.name.size() && word[n] == c.name[n]) ++n;
    if (n > best) {
      best = n;
      name = c.name;
    }
  }
  return best >= 2 ? std::string(name) : std::string();
}

base::Status RunHelp(const App& app, std::span<const std::string> args) {
  if (args.empty()) {
    PrintUsage(app.out);
    return {};
  }
  const Command* c = Find(args[0]);
  if (c == nullptr) return base::Errorf("bilinmeyen komut: %q", args[0]);
  std::string s = base::Sprintf("kullanim: tavik %s\n\n%s\n", Synopsis(*c), c->summary);
  // Trimming the text first gives one blank line before it and one line feed after it, however the
  // text itself begins or ends.
  if (const std::string help = LongHelp(c->name); !help.empty()) {
    s += '\n';
    s += base::TrimSpace(help);
    s += '\n';
  }
  app.out << s;
  return {};
}

base::Status RunVersion(const App& app, std::span<const std::string> args) {
  // Only the first argument is looked at; anything but the two spellings of the flag gives the
  // short line.
  if (!args.empty() && (args[0] == "--full" || args[0] == "-full")) {
    app.out << base::Sprintf("tavik %s (%s)\ncommit:  %s\ntarih:   %s\nruntime: %s %s/%s\n",
                             version::kVersion, version::kPhase, version::Commit(),
                             version::BuildTime(), version::Toolchain(), version::kOS,
                             version::kArch);
  } else {
    app.out << version::ShortLine() << "\n";
  }
  return {};
}

// args starts at the command word, without the program's name. The result is the process exit
// code: 0 for success or a request for help, 1 otherwise.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const App app{out, err};
  if (args.empty()) {
    PrintUsage(out);
    // Usage shown for lack of a command counts as a failure, while "tavik help" prints the same
    // text and returns 0.
    return 1;
  }
  std::string word = args[0];
  // Only the word is replaced; the remaining arguments pass on unchanged, so "-v --full" runs
  // version with --full.
  if (word == "-h" || word == "--help") word = "help";
  if (word == "-v" || word == "--version") word = "version";
  const Command* c = Find(word);
  if (c == nullptr) {
    std::string s = base::Sprintf("tavik: bilinmeyen komut %q\n", word);
    // Nothing is started here, only suggested: "tavik main.tavik --port 8080" is answered with
    // "tavik serve main.tavik --port 8080", the other arguments included.
    if (word.ends_with(".tavik") || word.ends_with(".tvx")) {
      // A program given without the command: serving it is what was meant.
      std::string rest;
      for (const std::string& a : args.subspan(1)) rest += " " + a;
      s += base::Sprintf("  bunu mu demek istediniz: tavik %s\n", "serve " + word + rest);
    } else if (const std::string near = Closest(word); !near.empty()) {
      s += base::Sprintf("  bunu mu demek istediniz: tavik %s\n", near);
    }
    s += "  komut listesi icin: tavik help\n";
    err << s;
    return 1;
  }
  const base::Status st = c->run(app, args.subspan(1));
  // A request for help reaches this point as an error, so it has to be told apart from real
  // failures before anything is printed.
  if (st.ok() || IsHelp(st.error())) return 0;
  err << base::Sprintf("tavik: %v\n", st.error());
  // The hint line appears only when the error carries one.
  if (const std::string_view hint = runtime::HintOf(st.error()); !hint.empty()) {
    err << "  ipucu: " << hint << "\n";
  }
  return 1;
}

}  // namespace tavik::cli
