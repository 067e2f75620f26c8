// Session.cpp -- the archive vesk7z works on: the library's session with the
// tool's password prompts and messages.
#include "Tool.h"

#include <unistd.h>

#include <algorithm>

namespace vesk7z {

// Counts the bytes the reader decodes on the progress line.
class Session::Watcher : public DecodeWatcher {
public:
    explicit Watcher(Progress *progress) : progress_(progress) {}
    // Returns true every time, so this watcher only counts.
    bool decoded(uint64_t newly) override {
        progress_->addBytes(newly);
        return true;
    }

private:
    // Not owned: the Progress must outlive the watcher or be detached with watchProgress(nullptr).
    Progress *progress_;
};

Session::Session(const Options &options) : options_(options) {}

// Detaches the watcher before the members are destroyed. core_ is null when open was never called.
Session::~Session() {
    if (core_)
        core_->watch(nullptr);
}

// A password may be asked for when none was given and stdin is a terminal:
// up to three times for an encrypted list of entries, else once a run.
bool Session::mayAsk() const { return !options_.passwordsGiven && (opening_ || !asked_) && ::isatty(0); }

// asked_ is set before the prompt, so even an empty or failed answer uses up the one question
// allowed outside opening. A question asked while opening counts as well, and none follows it
// later in the run.
bool Session::ask(const PasswordQuestion &question, std::string *password) {
    asked_ = true;
    std::string name = displayName(options_.archive);
    std::string prompt;
    if (question.forHeader) {
        if (question.attempt > 1)
            note("wrong password");
        prompt = "Password for " + name + ": ";
    } else {
        // Any status other than a password error may be plain damage, so the prompt offers Enter
        // as a way out; the empty answer then returns false.
        prompt = question.status == StatusPasswordError
                     ? "Password for " + name + ": "
                     : "Damaged data or a missing password. Password for " + name + " (Enter if it has none): ";
    }
    return promptPassword(prompt, password) && !password->empty();
}

// Needs a core_, so open must have run first.
void Session::watchProgress(Progress *progress) {
    if (progress == nullptr) {
        // The core lets go of the watcher before it is destroyed.
        core_->watch(nullptr);
        watcher_.reset();
        return;
    }
    watcher_ = std::make_unique<Watcher>(progress);
    core_->watch(watcher_.get());
}

bool Session::open() {
    Settings settings;
    settings.passwords = options_.passwords;
    // The callbacks capture this and are kept by core_, so they use the options and flags as they
    // are when a password is needed.
    settings.canAsk = [this] { return mayAsk(); };
    settings.ask = [this](const PasswordQuestion &q, std::string *password) { return ask(q, password); };
    settings.memoryLimit = options_.memoryLimit;
    settings.threads = options_.threads;
    settings.pluginPath = options_.pluginPath;
    settings.root = options_.root;
    core_ = std::make_unique<veskreader::Session>(std::move(settings));
    std::string message;
    if (core_->loadPlugin(&message) != VSKR_OK) {
        // The hint about --plugin is left out when a path was already given.
        error(message + (options_.pluginPath.empty() ? " (use --plugin PATH to name another build)" : ""));
        return false;
    }
    if (options_.archive == "-" && ::isatty(0)) {
        error("cannot read the archive from standard input: it is a terminal; pipe the archive in "
              "(cat archive.7z | vesk7z l -)");
        return false;
    }
    std::unique_ptr<Input> input;
    if (Input::fromPath(options_.archive, &input, &message) != VSKR_OK) {
        error(message);
        return false;
    }
    // While this is set, mayAsk ignores asked_, which allows repeated prompts for an encrypted
    // header.
    opening_ = true;
    int32_t status = core_->open(std::move(input), options_.archive);
    opening_ = false;
    if (status != StatusOk) {
        for (const Message &m : core_->openFailure(status))
            m.note ? note(m.text) : error(m.text);
        return false;
    }
    std::vector<std::string> problems;
    int described = core_->describeEntries(&message, &problems);
    // Problems are printed even when the call succeeds, and do not by themselves make open fail.
    for (const std::string &p : problems)
        error(p);
    if (described != VSKR_OK) {
        error(message);
        return false;
    }
    return true;
}

}  // namespace vesk7z
