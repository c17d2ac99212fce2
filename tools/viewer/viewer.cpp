// The test viewer: connects to a camera on the local network (HTTP over TCP)
// or through the P2P net layer (punched or relayed), pulls the live stream,
// sends talk-back and commands, takes the camera's feedback, and writes what it
// received to files. Run `viewer --help` for the options and the exit codes.
#include <event2/http.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "flv_cut.h"
#include "http/hub.h"
#include "http/message.h"
#include "http/server.h"
#include "http/tcp.h"
#include "http/trel.h"
#include "net/address.h"
#include "net/connection.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/state.h"
#include "p2p_settings.h"

using namespace p2p;

namespace viewer {
namespace {

// Exit codes (also in --help).
enum Exit : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitConnect = 2,
    kExitRefused = 3,
    kExitFile = 4,
    kExitTimeout = 5,
};

#ifdef P2P_SET_CAMERA_VHOST
// Without the build setting the default is empty, and parse() then insists on --vhost. The
// feedback host below works alike, but is needed only with --feedback.
constexpr const char *kDefaultVhost = P2P_SET_CAMERA_VHOST;
#else
constexpr const char *kDefaultVhost = "";
#endif
#ifdef P2P_SET_FEEDBACK_HOST
constexpr const char *kDefaultFeedbackHost = P2P_SET_FEEDBACK_HOST;
#else
constexpr const char *kDefaultFeedbackHost = "";
#endif

// One piece per tick: 4096 bytes every 10 ms limits talk-back to about 400 KB a second.
constexpr size_t kVoicePiece = 4096;
constexpr long kVoiceTickMs = 10;
// Talk-back stops writing while this much waits in the transport.
constexpr size_t kVoiceLow = 64 * 1024;
constexpr size_t kVoiceHigh = 256 * 1024;
constexpr size_t kMaxFeedbackBody = 64 * 1024;

// This is a printf format. Its two %s take the default virtual host and the default feedback host,
// in that order, and a literal percent sign would have to be doubled.
const char kUsage[] =
    "usage: viewer (--info TEXT | --lan HOST:PORT) [options]\n"
    "\n"
    "Where the camera is:\n"
    "  --info TEXT          the camera's P2P information text as it publishes it (\"ZELP...\");\n"
    "                       with --lan it only names the key of the local network (below)\n"
    "  --product ID         product id of the camera (deciphers --info; checked on feedback)\n"
    "  --device NAME        device name of the camera (as --product)\n"
    "  --lan HOST:PORT      connect over TCP on the local network instead of P2P\n"
    "  --lan-info TEXT      the camera's LAN information text (key of the local network;\n"
    "                       without it the camera's peer name from --info is the key)\n"
    "  --stun HOST:PORT     STUN and relay server of the P2P path (repeatable; required with P2P)\n"
    "  --direct-only        P2P: use a punched path only, never the relay\n"
    "  --vhost NAME         the camera server's virtual host (default \"%s\")\n"
    "  --token TEXT         the viewer token (required: it keys the stream cipher)\n"
    "  --channel N          channel of live view and talk-back (default 0)\n"
    "  --param KEY=VALUE    one more query pair for live view and talk-back (repeatable)\n"
    "  --crypto-off         P2P: ask for the stream and the talk-back in the clear\n"
    "\n"
    "What to do (any together; at least one):\n"
    "  --live FILE          GET ipc.flv and write the deciphered FLV to FILE\n"
    "  --voice FILE         POST voice: send FILE as talk-back\n"
    "  --command TEXT       POST command with TEXT as body ...\n"
    "  --command-file FILE  ... or with the bytes of FILE\n"
    "  --reply FILE         where the command's reply goes (default: standard output)\n"
    "  --feedback FILE      take the camera's feedback; each body is written to FILE on a line\n"
    "  --feedbacks N        end the feedback listener after N feedbacks (default 1)\n"
    "  --feedback-listen ADDR:PORT  LAN: where the feedback listener binds (default 0.0.0.0:0);\n"
    "                       its port goes to the camera as \"_port\"\n"
    "  --feedback-host NAME the feedback's virtual host (default \"%s\")\n"
    "  --feedback-reply TEXT  the reply body to each feedback (default empty)\n"
    "\n"
    "Bounds:\n"
    "  --seconds N          the whole run ends after N seconds (default 30)\n"
    "  --bytes N            live view ends once N bytes of FLV are written (at a tag boundary)\n"
    "  -v                   the library's log lines on standard error\n"
    "\n"
    "Output: \"key=value\" lines on standard output (name, path, live_bytes, live_tags,\n"
    "voice_status, command_status, feedback_count, ...).\n"
    "Exit codes: 0 every operation finished; 1 bad command line or undecipherable --info;\n"
    "2 the camera could not be reached; 3 the camera refused (a status other than 200, a\n"
    "broken exchange, a stream that does not decipher to FLV); 4 a local file could not be\n"
    "read or written; 5 the run time ended before an operation finished.\n";

struct Options {
    std::string info, product, device, lan, lanInfo, vhost = kDefaultVhost, token;
    std::vector<std::string> stun, params;
    bool directOnly = false, cryptoOff = false, verbose = false;
    int channel = 0;
    std::string live, voice, command, commandFile, reply, feedback;
    // Kept apart from the text, so that --command with an empty string still sends a command with
    // an empty body.
    bool haveCommand = false;
    long feedbacks = 1;
    std::string feedbackListen = "0.0.0.0:0", feedbackHost = kDefaultFeedbackHost, feedbackReply;
    long seconds = 30;
    // 0 means no bound; the command line itself accepts only 1 and up.
    uint64_t bytes = 0;
};

// Accepts a decimal number only if it fills the whole text and lies within min and max: "12x" and
// "" fail. *out is untouched on failure.
bool number(const char *text, long min, long max, long *out) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno || !end || *end || end == text || v < min || v > max) return false;
    *out = v;
    return true;
}

// Handles the options without a value first and lets each other one take the next argument,
// whatever it looks like. A number out of range fails its condition, falls through to the last
// branch and is reported there together with unknown options.
int parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            printf(kUsage, kDefaultVhost, kDefaultFeedbackHost);
            exit(kExitOk);
        }
        if (a == "-v") {
            o->verbose = true;
            continue;
        }
        if (a == "--direct-only") {
            o->directOnly = true;
            continue;
        }
        if (a == "--crypto-off") {
            o->cryptoOff = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "viewer: %s needs a value (see --help)\n", a.c_str());
            return kExitUsage;
        }
        const char *v = argv[++i];
        long n = 0;
        if (a == "--info")
            o->info = v;
        else if (a == "--product")
            o->product = v;
        else if (a == "--device")
            o->device = v;
        else if (a == "--lan")
            o->lan = v;
        else if (a == "--lan-info")
            o->lanInfo = v;
        else if (a == "--stun")
            o->stun.push_back(v);
        else if (a == "--vhost")
            o->vhost = v;
        else if (a == "--token")
            o->token = v;
        else if (a == "--param")
            o->params.push_back(v);
        else if (a == "--live")
            o->live = v;
        else if (a == "--voice")
            o->voice = v;
        else if (a == "--command")
            o->command = v, o->haveCommand = true;
        else if (a == "--command-file")
            o->commandFile = v, o->haveCommand = true;
        else if (a == "--reply")
            o->reply = v;
        else if (a == "--feedback")
            o->feedback = v;
        else if (a == "--feedback-listen")
            o->feedbackListen = v;
        else if (a == "--feedback-host")
            o->feedbackHost = v;
        else if (a == "--feedback-reply")
            o->feedbackReply = v;
        else if (a == "--channel" && number(v, 0, 65535, &n))
            o->channel = static_cast<int>(n);
        else if (a == "--feedbacks" && number(v, 1, 1000000, &n))
            o->feedbacks = n;
        else if (a == "--seconds" && number(v, 1, 86400, &n))
            o->seconds = n;
        else if (a == "--bytes" && number(v, 1, LONG_MAX, &n))
            o->bytes = static_cast<uint64_t>(n);
        else {
            fprintf(stderr, "viewer: bad option or value: %s %s (see --help)\n", a.c_str(), v);
            return kExitUsage;
        }
    }
    // Only the first broken rule is reported. The first test also ensures that --info is set
    // whenever --lan is not, which the P2P path needs for the camera's name.
    const char *why = nullptr;
    if (o->info.empty() && o->lan.empty())
        why = "--info or --lan is needed";
    else if (o->token.empty())
        why = "--token is needed";
    else if (o->vhost.empty())
        why = "--vhost is needed";
    else if (o->live.empty() && o->voice.empty() && !o->haveCommand && o->feedback.empty())
        why = "nothing to do: give --live, --voice, --command or --feedback";
    else if (!o->command.empty() && !o->commandFile.empty())
        why = "--command and --command-file exclude each other";
    else if (o->lan.empty() && o->stun.empty())
        why = "the P2P path needs --stun";
    else if (!o->lan.empty() && o->lanInfo.empty() && o->info.empty())
        why = "the local network needs --lan-info or --info for its key";
    else if (!o->info.empty() && (o->product.empty() || o->device.empty()))
        why = "--info needs --product and --device";
    else if (!o->feedback.empty() && o->feedbackHost.empty())
        why = "--feedback needs --feedback-host";
    if (why) {
        fprintf(stderr, "viewer: %s (see --help)\n", why);
        return kExitUsage;
    }
    return kExitOk;
}

// The camera's peer name from its published information text: "ZELP", the
// enciphered name in Base64, then "%" and a version (the version may be missing).
bool peerNameOf(const std::string &info, const std::string &product, const std::string &device,
                std::string *name) {
    static const char kPrefix[] = "ZELP";
    if (info.compare(0, 4, kPrefix) != 0) return false;
    // For "ZELPabcd%1" the "%" is found at 8, so 8 - 4 = 4 characters, "abcd", are taken. Without
    // a "%" the rest of the text is taken.
    std::string b64 =
        info.substr(4, info.find('%', 4) == std::string::npos ? std::string::npos : info.find('%', 4) - 4);
    // At most 60 characters go into the zeroed 64-byte buffer, so the text that the in-place
    // conversion reads is terminated.
    if (b64.empty() || b64.size() > 60) return false;
    char text[64] = {0};
    memcpy(text, b64.data(), b64.size());
    if (utils_text_cipher_conv(text, product.c_str(), device.c_str(), 0) != 0) return false;
    *name = text;
    // The name is already stored when this check fails, so only the return value tells whether it
    // may be used.
    return net::Peer::isValidName(*name);
}

// Splits at the last colon and takes the first IPv4 address found. The datagram hint only keeps
// getaddrinfo from listing an address once per socket type; the result serves the TCP address of
// --lan as well.
bool resolve(const std::string &hostPort, net::Address *out) {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
    *out = net::Address(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return true;
}

// Spaces become %20 rather than "+", because the last argument is 0. The returned buffer comes
// from malloc and is freed here; a failed call gives an empty string.
std::string encode(const std::string &v) {
    char *e = evhttp_uriencode(v.c_str(), static_cast<ev_ssize_t>(v.size()), 0);
    std::string s = e ? e : "";
    free(e);
    return s;
}

// Appends to *out, so the caller passes an empty string. startCommand() may pass a copy of the
// --command text because parse() refuses both command options together. After a read error *out
// can hold part of the file.
bool readFile(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Owns one cipher context and stops it on destruction. The context may be null when its start
// failed, so users test ctx first. Copying is off because two owners would stop the same context.
struct StreamCipher {
    explicit StreamCipher(utils_stream_cipher_t *c) : ctx(c) {}
    ~StreamCipher() {
        if (ctx) utils_stream_cipher_stop(ctx);
    }
    StreamCipher(const StreamCipher &) = delete;
    StreamCipher &operator=(const StreamCipher &) = delete;
    utils_stream_cipher_t *ctx;
};

// One run: the operations asked for, on one engine loop.
class Session : public Object {
  public:
    // Keeps only a reference, so the options must outlive the session.
    explicit Session(const Options &o) : o_(o) {}

    int run();

  private:
    bool lanMode() const { return !o_.lan.empty(); }
    const char *transport() const { return lanMode() ? "tcp" : "trel"; }
    // The camera's key source on this path.
    const std::string &keySource() const {
        return lanMode() && !o_.lanInfo.empty() ? o_.lanInfo : cameraName_;
    }
    // The camera enciphers feedback to a LAN viewer with its LAN text, to a P2P viewer with its name.
    const std::string &feedbackKey() const { return lanMode() ? o_.lanInfo : cameraName_; }
    // --crypto-off counts on the P2P path only. On the local network the streams are always
    // enciphered, and query() does not send "_crypto" there either.
    bool streamCipherOn() const { return lanMode() || !o_.cryptoOff; }
    std::string base() const;
    std::string query(bool withParams) const;

    void start();
    void startOperations();
    void fail(int code, const char *what);
    void done();
    void checkDone();
    void finishRun();

    // Which path the camera's connection uses now; the last one seen is kept,
    // as an idle connection may have left the pool by the end of the run.
    void notePath();

    void startLive();
    void liveBytes(http::Response *rs);
    void startVoice();
    void voiceTick();
    void startCommand();
    bool startFeedback();
    void onFeedback(http::Request *q, http::Response *s);

    const Options &o_;
    SyncApplication *app_ = nullptr;
    std::string cameraName_;
    net::Address lanAddr_;
    // The first failure decides the exit code; fail() does not overwrite it with later ones.
    int result_ = kExitOk;
    // Set once by finishRun(). Completion handlers that still run while the session is taken down
    // see it and report nothing.
    bool stopping_ = false;
    // 0 while no LAN listener is bound; query() then leaves "_port" out.
    uint16_t feedbackPort_ = 0;
    // Null again once the timer has fired, so that run() deletes only a routine that never ran.
    Routine *bound_ = nullptr;
    const char *path_ = "none";

    // live
    bool liveOpen_ = false;
    FILE *liveFile_ = nullptr;
    std::unique_ptr<FlvCut> cut_;
    std::unique_ptr<StreamCipher> liveCipher_;
    // Valid only while the request runs: the complete handler and liveBytes() clear it, so that a
    // finished request is not cancelled.
    http::Request *liveReq_ = nullptr;
    // Stays 0 until liveBytes() first runs, which is how that method prints "live_open" just once.
    int liveStatus_ = 0;
    // voice
    bool voiceOpen_ = false;
    std::string voiceData_;
    size_t voiceSent_ = 0;
    bool voicePaused_ = false;
    std::unique_ptr<StreamCipher> voiceCipher_;
    http::Request *voiceReq_ = nullptr;
    Routine *voiceTimer_ = nullptr;
    // command
    bool commandOpen_ = false;
    // feedback
    bool feedbackOpen_ = false;
    FILE *feedbackFile_ = nullptr;
    long feedbackCount_ = 0;
    http::Server *feedbackServer_ = nullptr;
};

std::string Session::base() const {
    // With --direct-only a camera named "cam" gives the host "cam.p2p.kelo", otherwise "cam.kelo".
    // This suffix is the only way the option reaches the transport.
    const std::string host = lanMode() ? o_.lan : cameraName_ + (o_.directOnly ? ".p2p" : "") + ".kelo";
    return "http://" + host + "/" + o_.vhost;
}

// For channel 0, the pair a=b and the token "x y" this starts with "channel=0&a=b&_token=x%20y".
// The --param pairs go in as typed, so their special characters must already be encoded. On the
// P2P path the viewer's own peer name follows, which is known only after "ready".
std::string Session::query(bool withParams) const {
    std::string q;
    if (withParams) {
        q = "channel=" + std::to_string(o_.channel);
        for (const std::string &p : o_.params) q += "&" + p;
        q += "&";
    }
    q += "_token=" + encode(o_.token);
    if (!lanMode()) q += "&_peername=" + encode(net::kMyself ? net::kMyself->name() : std::string());
    if (lanMode() && feedbackPort_) q += "&_port=" + std::to_string(feedbackPort_);
    if (!lanMode() && o_.cryptoOff) q += "&_crypto=off";
    return q;
}

// Prints each failure but does not end the run, so the other operations go on. The caller clears
// its open flag and then calls checkDone(), or finishRun() when nothing can go on.
void Session::fail(int code, const char *what) {
    if (stopping_) return;
    printf("error=%s\n", what);
    if (result_ == kExitOk) result_ = code;
}

// Ends the run once no operation is open. One that failed before setting its open flag counts as
// finished.
void Session::checkDone() {
    if (stopping_) return;
    if (!liveOpen_ && !voiceOpen_ && !commandOpen_ && !feedbackOpen_) finishRun();
}

// The single way out of the loop, reached from the time bound, from the last operation to finish
// or from a fatal start error. Whatever is still open is reported as a timeout. Live view is
// closed without FlvCut::finish(), so the bytes of an incomplete tag stay out of the file.
void Session::finishRun() {
    if (stopping_) return;
    if (liveOpen_) {
        // The run's bound ends live view: a stream that delivered counts as done.
        if (cut_ && cut_->written() > 0 && liveStatus_ == 200)
            liveOpen_ = false;
        else
            fail(kExitTimeout, "live view ended by the run time before any stream arrived");
    }
    if (voiceOpen_) fail(kExitTimeout, "talk-back not answered within the run time");
    if (commandOpen_) fail(kExitTimeout, "command not answered within the run time");
    if (feedbackOpen_) fail(kExitTimeout, "fewer feedbacks than asked within the run time");
    // Set after the reports above, because fail() is silent from here on, and before stop(), so
    // that later handlers find it set.
    stopping_ = true;
    app_->stop();
}

// Runs inside the loop. A LAN run starts its operations at once, while a P2P run first waits until
// the own peer is ready.
void Session::start() {
    http::init();
    if (lanMode()) {
        startOperations();
        return;
    }
    std::vector<net::Address> servers;
    for (const std::string &s : o_.stun) {
        net::Address a;
        if (!resolve(s, &a)) {
            fail(kExitUsage, "a --stun server does not resolve");
            finishRun();
            return;
        }
        servers.push_back(a);
    }
    net::kMyself->on(
        "ready",
        [this](net::Peer *) {
            // The time bound may have ended the run while detection was still going on.
            if (stopping_) return;
            printf("self=%s\nnat=%s\n", net::kMyself->name().c_str(),
                   net::natTypeName(net::kMyself->netType()));
            if (net::kMyself->name().empty()) {
                fail(kExitConnect, "no outer address: the P2P path is closed here");
                finishRun();
                return;
            }
            // Later errors of the own peer (a failed NAT-type probe) leave the open path alone.
            net::kMyself->off("ready", this);
            net::kMyself->off("error", this);
            startOperations();
        },
        this);
    net::kMyself->on(
        "error",
        [this](net::Peer *) {
            // No operation is open yet, so finishRun() adds no timeout and the exit code stays the
            // one for a failed connection.
            fail(kExitConnect, "NAT detection failed");
            finishRun();
        },
        this);
    // Called last, when both handlers are in place, so that no outcome is missed.
    net::detectWith(servers);
}

void Session::startOperations() {
    // Feedback goes first because it sets feedbackPort_, which query() puts into the URLs of the
    // other operations. On failure it has already ended the run.
    if (!o_.feedback.empty() && !startFeedback()) return;
    if (!o_.live.empty()) startLive();
    if (!o_.voice.empty()) startVoice();
    if (o_.haveCommand) startCommand();
    // If no operation could open, for example because the only file was not writable, this ends
    // the run now instead of at the time bound.
    checkDone();
}

void Session::startLive() {
    liveFile_ = fopen(o_.live.c_str(), "wb");
    if (!liveFile_) {
        fail(kExitFile, "cannot write the --live file");
        return;
    }
    cut_.reset(new FlvCut(liveFile_));
    if (streamCipherOn()) {
        // Live view and talk-back each have a context of their own, so neither stream advances the
        // other's cipher.
        liveCipher_.reset(new StreamCipher(utils_stream_cipher_init(keySource().c_str(), o_.token.c_str())));
        if (!liveCipher_->ctx) {
            fail(kExitUsage, "the stream cipher does not start");
            return;
        }
    }
    http::Request *r = http::Request::with(transport());
    r->url = base() + "/ipc.flv?action=live&" + query(true);
    // Set before get(), since liveBytes() and the complete handler do nothing while it is false.
    liveOpen_ = true;
    liveReq_ = r;
    r->response()->on("chunk", [this](http::Response *rs) { liveBytes(rs); });
    r->response()->on("complete", [this](http::Response *rs) {
        // Cleared first, so that liveBytes() below cannot cancel a request that is already
        // complete.
        liveReq_ = nullptr;
        if (stopping_ || !liveOpen_) return;
        // Takes what is left in the body. This may close the operation itself, and liveBytes() has
        // then already called checkDone().
        liveBytes(rs);
        if (!liveOpen_) return;  // the last bytes ended it (bound, cipher, file)
        liveOpen_ = false;
        // Only a stream that ended cleanly with status 200 gets as far as finish(), which also
        // writes an incomplete tail. Status 0 means that no answer came, so it counts as a failed
        // connection and not as a refusal.
        if (rs->status != 200) {
            printf("live_status=%d\n", rs->status);
            fail(rs->status == 0 ? kExitConnect : kExitRefused,
                 rs->status == 0 ? "live view: no answer from the camera" : "live view refused");
        } else if (rs->errorCode() != 0) {
            // The file keeps the whole tags received; the broken tail is dropped.
            fail(kExitRefused, "live view broke off before the stream ended");
        } else if (cut_->finish() != FlvCut::kOk) {
            fail(kExitFile, "cannot write the --live file");
        }
        checkDone();
    });
    r->get();
}

void Session::notePath() {
    if (lanMode() || cameraName_.empty() || !http::trel::kConnPool) return;
    http::trel::Connection *c = http::trel::kConnPool->find(cameraName_);
    net::Connection *nc = c ? c->net() : nullptr;
    // Without a current bus the last path seen is kept. The agent level is the relay; any other
    // level is printed as direct.
    if (nc && nc->currentBus()) path_ = nc->currentLevel() == net::kLevelAgent ? "relay" : "direct";
}

void Session::liveBytes(http::Response *rs) {
    if (!liveOpen_) return;
    notePath();
    if (liveStatus_ == 0) printf("live_open=%d\n", rs->status);
    liveStatus_ = rs->status;
    const size_t n = rs->bodyLength();
    // The body of a refusal is neither deciphered nor written; the complete handler reports the
    // status.
    if (n == 0 || rs->status != 200) return;
    std::string piece(n, '\0');
    // Takes the bytes out of the body, so each one passes the cipher once and in order, as its
    // running state requires.
    evbuffer_remove(rs->body, &piece[0], n);
    auto *bytes = reinterpret_cast<uint8_t *>(&piece[0]);
    if (liveCipher_ && utils_stream_cipher_update(liveCipher_->ctx, n, bytes, bytes) != 0) {
        fail(kExitRefused, "the stream cipher failed");
        liveOpen_ = false;
    }
    // After a cipher failure nothing is fed and no second error is printed. feed() writes every
    // complete tag of the piece before the bound is tested, so the file can pass it: with --bytes
    // 1000, a total of 950 goes on and 1100 ends live view.
    const FlvCut::Result res = liveOpen_ ? cut_->feed(bytes, n) : FlvCut::kOk;
    if (res == FlvCut::kNotFlv) {
        fail(kExitRefused, "the stream does not decipher to FLV (token, key text or path wrong?)");
        liveOpen_ = false;
    } else if (res == FlvCut::kWriteFailed) {
        fail(kExitFile, "cannot write the --live file");
        liveOpen_ = false;
    } else if (o_.bytes && cut_->written() >= o_.bytes) {
        // Bound reached: the stream is cut at the tag boundary just written.
        liveOpen_ = false;
    }
    if (!liveOpen_) {
        // liveOpen_ is already false, so if cancel() raises "complete", that handler returns early
        // instead of reporting a broken stream. The pointer is null when the call came from that
        // handler.
        if (liveReq_) liveReq_->cancel();
        liveReq_ = nullptr;
        checkDone();
    }
}

void Session::startVoice() {
    if (!readFile(o_.voice, &voiceData_)) {
        fail(kExitFile, "cannot read the --voice file");
        return;
    }
    if (streamCipherOn()) {
        voiceCipher_.reset(new StreamCipher(utils_stream_cipher_init(keySource().c_str(), o_.token.c_str())));
        if (!voiceCipher_->ctx) {
            fail(kExitUsage, "the stream cipher does not start");
            return;
        }
    }
    http::Request *r = http::Request::with(transport());
    r->url = base() + "/voice?" + query(true);
    // Chunked, because the request stays open and voiceTick() adds the body piece by piece.
    r->setTransferType(http::kChunked);
    voiceOpen_ = true;
    voiceReq_ = r;
    r->response()->on("complete", [this](http::Response *rs) {
        // Done before the check of stopping_, so that the timer also goes when the request ends
        // during shutdown and no tick writes to a finished request.
        voiceReq_ = nullptr;
        delete voiceTimer_;
        voiceTimer_ = nullptr;
        if (stopping_ || !voiceOpen_) return;
        voiceOpen_ = false;
        printf("voice_status=%d\nvoice_bytes=%zu\n", rs->status, voiceSent_);
        // Status 200 is not enough: an answer after 8192 of 10000 bytes means the camera did not
        // take all of the talk-back, and it counts as refused.
        if (rs->status == 0)
            fail(kExitConnect, "talk-back: no answer from the camera");
        else if (rs->status != 200 || rs->errorCode() != 0)
            fail(kExitRefused, "talk-back refused");
        else if (voiceSent_ < voiceData_.size())
            fail(kExitRefused, "talk-back answered before all of it was sent");
        checkDone();
    });
    // Going on would start a timer for a request that is already over.
    if (r->post() != 0) return;  // completed at once: the handler above ran
    // The handlers only switch a flag. The timer keeps running and voiceTick() skips its turn
    // while the flag is set, so sending resumes with the first tick after "writable".
    r->on("unwritable", [this](http::Request *) { voicePaused_ = true; });
    r->on("writable", [this](http::Request *) { voicePaused_ = false; });
    r->setWaterMark(kVoiceLow, kVoiceHigh);
    voiceTimer_ = app_->interval(
        timeval{0, kVoiceTickMs * 1000}, [this](Object *) { voiceTick(); }, app_);
}

// Sends one piece per tick: 10000 bytes go out as 4096, 4096 and 1808, and the third tick also
// ends the request. An empty file sends nothing and ends on the first tick.
void Session::voiceTick() {
    if (!voiceReq_ || voicePaused_) return;
    const size_t n = std::min(kVoicePiece, voiceData_.size() - voiceSent_);
    if (n > 0) {
        // A copy, as the cipher works in place and voiceData_ should stay as read.
        std::string piece = voiceData_.substr(voiceSent_, n);
        auto *bytes = reinterpret_cast<uint8_t *>(&piece[0]);
        if (voiceCipher_) utils_stream_cipher_update(voiceCipher_->ctx, n, bytes, bytes);
        voiceReq_->write(bytes, n);
        voiceSent_ += n;
    }
    if (voiceSent_ >= voiceData_.size()) {
        http::Request *r = voiceReq_;
        // Nothing more will be written, so the flow control is taken off before the request is
        // ended.
        r->off("writable");
        r->off("unwritable");
        r->setWaterMark(0, SIZE_MAX);
        delete voiceTimer_;
        // Cleared before end(): should the complete handler run from within it, it finds null and
        // does not delete the timer a second time.
        voiceTimer_ = nullptr;
        r->end();
    }
}

// Sends the command in one request and writes the deciphered reply when it completes. Unlike the
// streams, command and reply are enciphered even with --crypto-off.
void Session::startCommand() {
    std::string body = o_.command;
    if (!o_.commandFile.empty() && !readFile(o_.commandFile, &body)) {
        fail(kExitFile, "cannot read the --command-file");
        return;
    }
    std::string wire = body;
    // The result has the length of the input, so a copy of the body is large enough for it. An
    // empty body skips the cipher and goes out empty.
    if (!body.empty() && utils_data_cipher_ot(body.data(), body.size(), &wire[0], keySource().c_str(),
                                              o_.token.c_str()) != 0) {
        fail(kExitUsage, "the command cipher failed");
        return;
    }
    http::Request *r = http::Request::with(transport());
    // Commands carry neither the channel nor the --param pairs, only the pairs that start with an
    // underscore.
    r->url = base() + "/command?" + query(false);
    r->setHeader("Content-Type", "text/plain");
    r->setBody(wire);
    commandOpen_ = true;
    r->response()->on("complete", [this](http::Response *rs) {
        if (stopping_ || !commandOpen_) return;
        commandOpen_ = false;
        std::string reply = rs->bodyText();
        printf("command_status=%d\ncommand_reply_bytes=%zu\n", rs->status, reply.size());
        // The same call enciphers and deciphers, here in place and with the same key and token as
        // the command.
        if (!reply.empty() && utils_data_cipher_ot(reply.data(), reply.size(), &reply[0], keySource().c_str(),
                                                   o_.token.c_str()) != 0) {
            fail(kExitRefused, "the command reply does not decipher");
        } else if (rs->status == 0) {
            fail(kExitConnect, "command: no answer from the camera");
        } else {
            // The reply is written whatever the status is, so the text of a refusal is kept too.
            // If writing fails as well, the file error is the one reported.
            const bool toStdout = o_.reply.empty();
            FILE *f = toStdout ? stdout : fopen(o_.reply.c_str(), "wb");
            bool ok = f && fwrite(reply.data(), 1, reply.size(), f) == reply.size();
            // Only the named file is closed. Buffered bytes may fail to reach the disk as late as
            // fclose, so its result counts, and it is called even after a short write.
            if (toStdout)
                fputc('\n', stdout);
            else if (f)
                ok = fclose(f) == 0 && ok;
            if (!ok)
                fail(kExitFile, "cannot write the --reply file");
            else if (rs->status != 200 || rs->errorCode() != 0)
                fail(kExitRefused, "command refused");
        }
        checkDone();
    });
    r->post();
}

// Opens the file, registers the "/feedback" handler and, on the local network, binds a listener.
// Unlike the other operations, a failure here ends the whole run, and false tells
// startOperations() to start nothing more.
bool Session::startFeedback() {
    feedbackFile_ = fopen(o_.feedback.c_str(), "wb");
    if (!feedbackFile_) {
        fail(kExitFile, "cannot write the --feedback file");
        finishRun();
        return false;
    }
    feedbackServer_ = http::Server::create();
    feedbackServer_->name = o_.feedbackHost;
    feedbackServer_->post(http::EqualMatch("/feedback"),
                          [this](http::Request *q, http::Response *s) { onFeedback(q, s); });
    if (http::load(feedbackServer_) != 0) {
        // A server that was not loaded still belongs to this method.
        delete feedbackServer_;
        feedbackServer_ = nullptr;
        fail(kExitUsage, "the feedback host clashes with another server");
        finishRun();
        return false;
    }
    // A P2P run needs no listener of its own: feedback comes in over the P2P layer and is told
    // apart by the host name set above.
    if (lanMode()) {
        const size_t colon = o_.feedbackListen.rfind(':');
        long port = 0;
        if (colon == std::string::npos || !number(o_.feedbackListen.c_str() + colon + 1, 0, 65535, &port)) {
            fail(kExitUsage, "bad --feedback-listen");
            finishRun();
            return false;
        }
        const std::string addr = o_.feedbackListen.substr(0, colon);
        // The bound port comes back, 1 when the bind failed.
        if (http::tcp::listen(static_cast<uint16_t>(port), addr.c_str()) == 1) {
            fail(kExitFile, "the feedback listener cannot bind");
            finishRun();
            return false;
        }
        // Read back because with port 0 the chosen number is known only now; query() passes it to
        // the camera.
        feedbackPort_ = http::tcp::listenPort();
        printf("feedback_port=%u\n", feedbackPort_);
    }
    feedbackOpen_ = true;
    return true;
}

void Session::onFeedback(http::Request *q, http::Response *) {
    // The answer waits for "complete", when the whole body has arrived.
    q->on("complete", [this](http::Request *r) {
        http::Response *rs = r->response();
        if (!rs) return;
        rs->setHeader("Content-Type", "text/plain");
        // Only the camera we talk to may give feedback: on the local network its
        // address, on the P2P path its peer name (the channel's remote end).
        const std::string from = r->peerName;
        const std::string lan = lanAddr_.toString();
        // On the local network the ports are cut off before comparing, as the camera connects from
        // a port other than the one it serves: HOST:40112 and HOST:80 match.
        const bool sender = lanMode() ? from.substr(0, from.rfind(':')) == lan.substr(0, lan.rfind(':'))
                                      : from == cameraName_;
        const auto param = [r](const char *k) {
            const auto it = r->params.find(k);
            return it == r->params.end() ? std::string() : it->second;
        };
        // This token comes with the feedback request and keys its body and the reply; the viewer's
        // own --token is not used here.
        const std::string token = param("_token");
        // Product and device are compared only if they were given on the command line.
        const bool device = (o_.product.empty() || param("product_id") == o_.product) &&
                            (o_.device.empty() || param("device_name") == o_.device);
        std::string body = r->bodyText();
        int status = 200;
        // Sender, device and token are checked before any deciphering, each giving 403. Then a
        // body over 64 KiB gives 413, while one of exactly 65536 bytes passes, and a failing
        // cipher gives 400.
        if (!sender || !device || token.empty()) {
            printf("feedback_refused=%s\n", !sender ? from.c_str() : !device ? "device" : "token");
            status = 403;
        } else if (body.size() > kMaxFeedbackBody) {
            status = 413;
        } else if (!body.empty() && utils_data_cipher_ot(body.data(), body.size(), &body[0],
                                                         feedbackKey().c_str(), token.c_str()) != 0) {
            status = 400;
        }
        // Once enough feedbacks are in, later ones are still answered with 200 but no longer
        // written or counted. The flush lets another program read each line while the run goes on.
        if (status == 200 && feedbackOpen_) {
            body += "\n";
            if (fwrite(body.data(), 1, body.size(), feedbackFile_) != body.size() ||
                fflush(feedbackFile_) != 0) {
                fail(kExitFile, "cannot write the --feedback file");
                feedbackOpen_ = false;
            }
            ++feedbackCount_;
        }
        rs->status = status;
        if (status == 200 && !o_.feedbackReply.empty()) {
            std::string reply = o_.feedbackReply;
            utils_data_cipher_ot(reply.data(), reply.size(), &reply[0], feedbackKey().c_str(), token.c_str());
            rs->setBody(reply);
        }
        rs->end();
        printf("feedback_status=%d\n", status);
        if (feedbackOpen_ && feedbackCount_ >= o_.feedbacks) {
            feedbackOpen_ = false;
            // Let the answer leave before the loop stops.
            app_->post([this](Object *) { checkDone(); }, app_);
        }
    });
}

// Checks name and address, runs the loop until finishRun() stops it, prints the totals and takes
// everything down in a fixed order. The early returns come before the application exists, so they
// have nothing to release.
int Session::run() {
    if (!o_.info.empty() && !peerNameOf(o_.info, o_.product, o_.device, &cameraName_)) {
        fprintf(stderr, "viewer: --info does not decipher to a peer name with this --product and --device\n");
        return kExitUsage;
    }
    if (lanMode() && !resolve(o_.lan, &lanAddr_)) {
        fprintf(stderr, "viewer: --lan does not resolve\n");
        return kExitUsage;
    }
    if (!cameraName_.empty()) printf("name=%s\n", cameraName_.c_str());
    Application *a = Application::with("sync");
    app_ = static_cast<SyncApplication *>(a);
    app_->run(
        [this] {
            // Armed before start(), so --seconds also covers NAT detection and connecting.
            bound_ = app_->timeout(
                timeval{o_.seconds, 0},
                [this](Object *) {
                    bound_ = nullptr;  // a one-shot routine goes once it has run
                    finishRun();
                },
                app_);
            start();
        },
        [] {});
    // Deletes the timer if the run ended before its bound; after the bound the pointer is null and
    // this does nothing.
    delete bound_;
    bound_ = nullptr;
    // A last look at the connection pool, before http::destroy().
    notePath();
    if (!lanMode()) printf("path=%s\n", path_);
    if (cut_)
        printf("live_bytes=%llu\nlive_tags=%llu\n", static_cast<unsigned long long>(cut_->written()),
               static_cast<unsigned long long>(cut_->tags()));
    if (!o_.feedback.empty()) printf("feedback_count=%ld\n", feedbackCount_);
    // The handlers on the own peer hold this session, so they go before it does.
    if (net::kMyself) net::kMyself->offAll(this);
    // Requests still open end here, while cut_, the ciphers and the files exist: liveBytes() tests
    // liveOpen_ and not stopping_, so a late chunk could still use them. They are released only
    // below.
    http::destroy();
    defer::flush();
    cut_.reset();
    // A write error may show up only at fclose. It turns a good run into a file error but does not
    // replace an earlier exit code.
    if (liveFile_ && fclose(liveFile_) != 0 && result_ == kExitOk) result_ = kExitFile;
    if (feedbackFile_ && fclose(feedbackFile_) != 0 && result_ == kExitOk) result_ = kExitFile;
    liveCipher_.reset();
    voiceCipher_.reset();
    delete a;
    app_ = nullptr;
    return result_;
}

}  // namespace
}  // namespace viewer

int main(int argc, char **argv) {
    // Output to a pipe would otherwise be held back in large blocks; with line buffering a calling
    // program sees each "key=value" line as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    viewer::Options o;
    const int rc = viewer::parse(argc, argv, &o);
    if (rc != viewer::kExitOk) return rc;
    if (o.verbose) {
        // One sink serves all five log functions and writes to standard error, which keeps
        // standard output for the result lines.
        const auto sink = [](const char *line) { fprintf(stderr, "%s\n", line); };
        p2p::logger::set(sink, sink, sink, sink, sink);
        p2p::logger::enable("net");
        p2p::logger::enable("http");
    }
    viewer::Session s(o);
    return s.run();
}
