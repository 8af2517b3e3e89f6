/*
 * Checks the minisign decoder and verifier against real key and signature files, and against
 * hand-altered copies of them. The fixture obtains two key pairs and two signed files once for the
 * whole suite, each signed in both modes, and the tests share them through static pointers. A
 * file's text goes through b64 before it reaches the decoders, since they take a whole file
 * encoded once more. The malformed cases are built by replacing single lines or bytes of a good
 * file, so that the expected error can come from that one change. Error texts are compared
 * literally, so rewording a message in the library breaks these tests.
 */
#include "support/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#ifdef _WIN32
#include <process.h>
#endif
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/base64/base64.hpp"
#include "tests/support/minisign/test_signer.hpp"

// Keys and signatures are made by the minisign command-line tool when the tests start.

namespace dovra::minisign {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error. Binary mode keeps line
// ends and non-text bytes as they are on disk.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// tool is run on it.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Key and signature files already hold Base64 lines; this adds the outer layer around the whole
// file, comments and line ends included.
std::string b64(std::string_view text) {
  return base64::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Only a view: the text must outlive its use. A temporary such as `data + "x"` is fine as an
// argument within the same full expression, but not stored for later.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Replaces line `index` (from 0) of a file's text.
std::string with_line(std::string_view file, std::size_t index, std::string_view line) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(file)};
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // at() throws when the file has no such line, so a wrong index cannot pass unnoticed.
  lines.at(index) = line;
  std::string out;
  // Every line gets a "\n", the last one too, even when the input did not end with one.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Returns the line without its "\n". Each read overwrites the one before: index 2 takes three
// reads and leaves the third line, the trusted comment of a signature file.
std::string line_of(std::string_view file, std::size_t index) {
  std::istringstream in{std::string(file)};
  std::string l;
  for (std::size_t i = 0; i <= index; ++i) std::getline(in, l);
  return l;
}

// Both signature files cover the same data and trusted comment and are made with the "main" key.
struct Signed {
  std::string data;
  std::string prehashed;  // signature file, default mode ("ED")
  std::string pure;       // signature file, legacy mode ("Ed")
};

// The shared files are made once because each one costs a run of the tool. Tests must leave the
// shared strings unchanged and alter copies instead.
class MinisignTest : public testing::Test {
 protected:
  // ASSERT_ macros leave the function with a plain return, so this function and the helpers that
  // use them must return void.
  static void SetUpTestSuite() {
#ifdef _WIN32
    // The tool does not run here: its files were made at build time (make_fixtures.sh), and
    // keygen and sign below only pick them up.
    dir_ =
        new fs::path(fs::temp_directory_path() / ("dovra-minisign-" + std::to_string(::_getpid())));
    // A folder left by an earlier process with the same id would make copy_file fail, as it does
    // not overwrite.
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    for (const auto& entry : fs::directory_iterator(DOVRA_MINISIGN_FIXTURES)) {
      fs::copy_file(entry.path(), *dir_ / entry.path().filename());
    }
#else
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dovra-minisign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
#endif
    // Keys come first: sign reads main.key. The "other" pair signs nothing; its public key serves
    // the wrong-key test.
    keygen("main");
    keygen("other");
    public_key_ = new std::string(read_file(*dir_ / "main.pub"));
    other_public_key_ = new std::string(read_file(*dir_ / "other.pub"));
    // The data has bytes that are not text, and the comment has a tab and multi-byte characters,
    // so both must survive unchanged. RejectsAlteredDataAndAlteredTrustedComment searches for this
    // timestamp: change both together.
    package_ = new Signed(sign("package", "release package contents\n\x01\x02\xff",
                               "timestamp:1700000000\tfile:dovra-setup.exe café ✓ 🚀"));
    empty_ = new Signed(sign("empty", "", "empty file"));
  }

  static void TearDownTestSuite() {
    // The folder goes before the path that names it is deleted.
    fs::remove_all(*dir_);
    delete dir_;
    delete public_key_;
    delete other_public_key_;
    delete package_;
    delete empty_;
  }

  static void run(const std::string& command) {
#ifdef _WIN32
    (void)command;
#else
    // With stdin from /dev/null the tool cannot wait for an answer. Its output is dropped, so the
    // exit status alone decides and the failure message shows the command.
    ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
#endif
  }

  // Puts NAME.pub and NAME.key in the shared folder. -W makes a key without a password, so neither
  // this nor the later signing has to ask for one.
  static void keygen(const std::string& name) {
    const auto base = (*dir_ / name).string();
    run("minisign -G -W -p '" + base + ".pub' -s '" + base + ".key'");
  }

  // The two signature files differ in more than letter case: Windows file names ignore it.
  static Signed sign(const std::string& name, std::string_view data, const std::string& comment) {
    // On Windows the signature files read at the end are the copied ones, so name and data must
    // match what those were made from, or verification fails.
    const auto file = (*dir_ / name).string();
    write_file(file, data);
    const auto key = (*dir_ / "main.key").string();
    // The comment stands between single quotes in a shell command, so it must not contain a single
    // quote itself.
    run("minisign -S -s '" + key + "' -m '" + file + "' -x '" + file + ".prehashed' -t '" +
        comment + "'");
    // -l selects the legacy mode, which signs the data itself instead of its hash.
    run("minisign -S -l -s '" + key + "' -m '" + file + "' -x '" + file + ".pure' -t '" + comment +
        "'");
    return {std::string(data), read_file(file + ".prehashed"), read_file(file + ".pure")};
  }

  // Owned by the fixture: null until SetUpTestSuite fills them, released in TearDownTestSuite.
  static inline fs::path* dir_ = nullptr;
  static inline std::string* public_key_ = nullptr;
  static inline std::string* other_public_key_ = nullptr;
  static inline Signed* package_ = nullptr;
  static inline Signed* empty_ = nullptr;
};

TEST_F(MinisignTest, AcceptsPrehashedAndPureSignaturesOfTheTool) {
  for (const Signed* s : {package_, empty_}) {
    // Two files times two modes: four combinations, one of them a legacy signature over zero
    // bytes.
    for (const auto& [file, algorithm] :
         {std::pair{s->prehashed, kPrehashed}, std::pair{s->pure, kPure}}) {
      SCOPED_TRACE(std::string(algorithm.begin(), algorithm.end()) + " of " +
                   std::to_string(s->data.size()) + " bytes");
      const auto key = decode_public_key(b64(*public_key_));
      ASSERT_TRUE(key) << key.error();
      const auto signature = decode_signature(b64(file));
      ASSERT_TRUE(signature) << signature.error();
      EXPECT_EQ(signature->algorithm, algorithm);
      EXPECT_EQ(signature->key_id, key->key_id);
      // The two comments are kept differently: the untrusted one as its whole line, prefix
      // included, the trusted one without its "trusted comment: " prefix.
      EXPECT_EQ(signature->untrusted_comment, line_of(file, 0));
      EXPECT_EQ("trusted comment: " + signature->trusted_comment, line_of(file, 2));

      const auto ok = verify(*key, bytes(s->data), *signature);
      EXPECT_TRUE(ok) << ok.error();
      // The overload taking texts must agree with the decode-then-verify path above.
      const auto from_texts = verify(b64(*public_key_), bytes(s->data), b64(file));
      EXPECT_TRUE(from_texts) << from_texts.error();
    }
  }
}

#ifndef _WIN32
// The test signer stands in for the tool where the tool cannot run: the tool must accept what it
// writes, in both modes.
TEST_F(MinisignTest, ToolAcceptsTheTestSigner) {
  const test::TestSigner signer;
  const auto base = (*dir_ / "signer").string();
  write_file(base + ".pub", signer.public_key_file());
  const std::string data = "signed by the test signer\n\x01\xff";
  write_file(base, data);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string file = signer.sign(data, "comment\tof the test signer", legacy);
    write_file(base + ".minisig", file);
    // A refusal by the tool shows up as a non-zero exit status, which run reports as a failure.
    run("minisign -V -p '" + base + ".pub' -m '" + base + "' -x '" + base + ".minisig'");
    const auto ok = verify(b64(signer.public_key_file()), bytes(data), b64(file));
    EXPECT_TRUE(ok) << ok.error();
    // One extra byte must be refused, which shows that the success above depends on the data.
    const auto other = verify(b64(signer.public_key_file()), bytes(data + "x"), b64(file));
    EXPECT_FALSE(other);
  }
}
#endif

TEST_F(MinisignTest, VerifierAcceptsDataInPieces) {
  const auto key = decode_public_key(b64(*public_key_));
  ASSERT_TRUE(key);
  for (const auto& file : {package_->prehashed, package_->pure}) {
    const auto signature = decode_signature(b64(file));
    ASSERT_TRUE(signature);
    // The data is 28 bytes long: size 3 gives nine full pieces and one of a single byte, 7 divides
    // it evenly into four, and 4096 takes it in one go.
    for (std::size_t piece : {1, 3, 7, 4096}) {
      auto verifier = Verifier::start(*key, *signature);
      ASSERT_TRUE(verifier) << verifier.error();
      std::string_view rest = package_->data;
      while (!rest.empty()) {
        verifier->update(bytes(rest.substr(0, piece)));
        // remove_prefix must not go past the end, so the last, shorter piece removes just what is
        // left.
        rest.remove_prefix(std::min(piece, rest.size()));
      }
      const auto ok = verifier->finish();
      EXPECT_TRUE(ok) << ok.error() << " piece " << piece;
      // A spent verifier accepts nothing more.
      EXPECT_EQ(verifier->finish().error(), kVerificationFailed);
    }
  }
}

TEST_F(MinisignTest, RejectsAlteredDataAndAlteredTrustedComment) {
  const auto key = decode_public_key(b64(*public_key_));
  ASSERT_TRUE(key);
  for (const auto& file : {package_->prehashed, package_->pure}) {
    auto tampered = package_->data;
    // Flips the lowest bit of the fourth byte: 'e' (0x65) becomes 'd' (0x64), so the length stays
    // the same.
    tampered[3] ^= 0x01;
    // The view is taken of package_->data, which lives on; a substr of the string itself would
    // leave it pointing into a temporary.
    const auto shorter = std::string_view(package_->data).substr(0, package_->data.size() - 1);
    const auto longer = package_->data + "x";
    for (std::string_view data : {std::string_view(tampered), shorter, std::string_view(longer)}) {
      EXPECT_EQ(verify(b64(*public_key_), bytes(data), b64(file)).error(),
                "The signature verification failed");
      const auto signature = decode_signature(b64(file));
      // Starting succeeds even for altered data, as only the key and signature are known by then;
      // the mismatch comes out at finish.
      auto verifier = Verifier::start(*key, *signature);
      ASSERT_TRUE(verifier);
      verifier->update(bytes(data));
      EXPECT_EQ(verifier->finish().error(), "The signature verification failed");
    }

    // The data still matches, but the global signature no longer covers the comment.
    const auto comment = line_of(file, 2);
    auto other_time = comment;
    other_time.replace(other_time.find("1700000000"), 10, "1700000001");
    // One added space, a time one second later and an empty comment: each keeps the line well
    // formed, so decoding succeeds and the global signature has to catch it.
    for (const auto& changed : {comment + " ", other_time, std::string("trusted comment: ")}) {
      const auto altered = with_line(file, 2, changed);
      EXPECT_EQ(verify(b64(*public_key_), bytes(package_->data), b64(altered)).error(),
                "The signature verification failed");
    }
    // A global signature of another file.
    const auto swapped = with_line(file, 3, line_of(empty_->prehashed, 3));
    // The swapped line is a genuine signature by the same key, but it covers the other file's
    // signature and comment.
    EXPECT_EQ(verify(b64(*public_key_), bytes(package_->data), b64(swapped)).error(),
              "The signature verification failed");
  }
}

TEST_F(MinisignTest, RejectsSignatureOfAnotherKeyBeforeLookingAtTheData) {
  const std::string message =
      "The signature was created with a different key than the one provided";
  for (const auto& file : {package_->prehashed, package_->pure}) {
    EXPECT_EQ(verify(b64(*other_public_key_), bytes(package_->data), b64(file)).error(), message);
    // Altered data gives the same message as good data, so the key mismatch is reported first;
    // Verifier::start below reports it with no data given.
    EXPECT_EQ(verify(b64(*other_public_key_), bytes("tampered"), b64(file)).error(), message);
    const auto key = decode_public_key(b64(*other_public_key_));
    const auto signature = decode_signature(b64(file));
    EXPECT_EQ(Verifier::start(*key, *signature).error(), message);
  }
}

TEST_F(MinisignTest, PassesBase64FailuresThrough) {
  const auto key = b64(*public_key_);
  const auto signature = b64(package_->prehashed);
  auto spaced = signature;
  // A space is symbol 32 and lands at offset 10. The newline put there next is symbol 10, so both
  // numbers in that message are 10 by coincidence.
  spaced.insert(10, " ");
  EXPECT_EQ(verify(key, bytes(package_->data), spaced).error(), "Invalid symbol 32, offset 10.");
  spaced[10] = '\n';
  EXPECT_EQ(decode_signature(spaced).error(), "Invalid symbol 10, offset 10.");
  EXPECT_EQ(decode_signature(signature.substr(1)).error(),
            "Invalid input length: " + std::to_string(signature.size() - 1));
  EXPECT_EQ(decode_public_key(key + "=").error(),
            "Invalid input length: " + std::to_string(key.size() + 1));
  // 'h' (code 104) stands for 33, binary 100001. With "==" only its top two bits carry data, and
  // the four left over are not zero, so the symbol is refused.
  EXPECT_EQ(decode_public_key("Zh==").error(), "Invalid last symbol 104, offset 1.");
  // The key is read first.
  EXPECT_EQ(verify("Zh==", bytes(package_->data), spaced).error(),
            "Invalid last symbol 104, offset 1.");
}

TEST_F(MinisignTest, EmptyOrNonTextFilesAreRejected) {
  EXPECT_EQ(decode_public_key("").error(), "Invalid encoding in minisign data");
  EXPECT_EQ(verify("", bytes(package_->data), b64(package_->prehashed)).error(),
            "Invalid encoding in minisign data");
  EXPECT_EQ(decode_signature("").error(), "Invalid encoding in minisign data");

  const std::string expected_tail =
      " could not be decoded, please check if it is a valid base64 string. ";
  // In turn: bytes that never occur in UTF-8, an overlong form of "/", an encoded surrogate, and a
  // three-byte character cut after two bytes.
  for (std::string_view raw : {std::string_view("\xff\xfe"), std::string_view("ok\xc0\xafok"),
                               std::string_view("\xed\xa0\x80"), std::string_view("\xe2\x82")}) {
    const auto text = b64(raw);
    const auto message = "The signature " + text + expected_tail;
    // Only the start is compared here because more detail follows it; the full text is checked
    // against undecodable_message below.
    EXPECT_TRUE(decode_signature(text).error().starts_with(message))
        << decode_signature(text).error();
    // A bad public key is reported in the same words, "The signature" included.
    EXPECT_TRUE(decode_public_key(text).error().starts_with(message));
    EXPECT_EQ(decode_signature(text).error(), undecodable_message(text));
  }
  // Valid UTF-8 that is not a minisign file.
  EXPECT_EQ(decode_public_key(b64("café\n✓\n")).error(), "Invalid encoding in minisign data");
}

TEST_F(MinisignTest, ReadsLinesEndedByCarriageReturnLineFeed) {
  auto crlf = [](std::string_view file) {
    std::string out;
    for (char c : file) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  auto without_last_newline = [](std::string file) {
    // Relies on the file ending with "\n", otherwise this would cut off a character of the last
    // line.
    file.pop_back();
    return file;
  };
  for (const auto& key : {crlf(*public_key_), without_last_newline(*public_key_)}) {
    for (const auto& file :
         {crlf(package_->prehashed), crlf(package_->pure), without_last_newline(package_->pure)}) {
      // The global signature covers the trusted comment, so this succeeds only if the "\r" is not
      // taken as part of it.
      const auto ok = verify(b64(key), bytes(package_->data), b64(file));
      EXPECT_TRUE(ok) << ok.error();
    }
  }
}

TEST_F(MinisignTest, MalformedPublicKeyFiles) {
  const std::string& pub = *public_key_;
  const auto key_line = line_of(pub, 1);
  // The decoded line is 42 bytes: 2 of algorithm, 8 of key id and 32 of key.
  const auto raw = *base64::decode(key_line);
  auto key_bytes = [&](std::string_view algorithm, std::size_t size) {
    // Overwrites the algorithm, then cuts or pads to the size: 41 drops the last byte, 43 adds one
    // 'k', and 42 changes nothing but the algorithm.
    std::string b(raw.begin(), raw.end());
    b.replace(0, 2, algorithm);
    b.resize(size, 'k');
    return line_of(pub, 0) + "\n" + b64(b) + "\n";
  };
  const std::string invalid = "Invalid encoding in minisign data";
  const std::string unsupported =
      "This signature algorithm is not supported by this implementation";
  const struct {
    std::string name;
    std::string file;
    std::string message;
  } cases[] = {
      {"one line", line_of(pub, 0) + "\n", invalid},
      {"key line only", key_line + "\n", invalid},
      {"three lines", pub + "more\n", invalid},
      {"blank line after", pub + "\n", invalid},
      {"comment lost", "\n" + pub, invalid},
      {"41 bytes", key_bytes("Ed", 41), invalid},
      {"43 bytes", key_bytes("Ed", 43), invalid},
      {"key line not Base64", line_of(pub, 0) + "\n" + key_line.substr(1) + "\n", invalid},
      {"key line with a space", line_of(pub, 0) + "\n" + key_line + " \n", invalid},
      {"prehashed algorithm", key_bytes("ED", 42), unsupported},
      {"unknown algorithm", key_bytes("Xy", 42), unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer Base64 is valid in every case, so a broken key line gives the general encoding
    // error and not the symbol or length messages of PassesBase64FailuresThrough.
    EXPECT_EQ(decode_public_key(b64(c.file)).error(), c.message);
  }
}

TEST_F(MinisignTest, MalformedSignatureFiles) {
  const std::string& sig = package_->prehashed;
  const auto raw = *base64::decode(line_of(sig, 1));
  auto signature_line = [&](std::string_view algorithm, std::size_t size) {
    // Same scheme as key_bytes, for a line of 74 bytes: 2 of algorithm, 8 of key id and 64 of
    // signature. At 74 only the algorithm differs, so the unsupported cases are not rejected for
    // their length.
    std::string b(raw.begin(), raw.end());
    b.replace(0, 2, algorithm);
    b.resize(size, 's');
    return b64(b);
  };
  const auto global = line_of(sig, 3);
  const std::string invalid = "Invalid encoding in minisign data";
  const std::string unsupported =
      "This signature algorithm is not supported by this implementation";
  // "eD" shows that letter case counts in the algorithm. The two zero bytes are built with a count
  // because a "\0\0" literal would turn into an empty view.
  const struct {
    std::string name;
    std::string file;
    std::string message;
  } cases[] = {
      {"three lines", line_of(sig, 0) + "\n" + line_of(sig, 1) + "\n" + line_of(sig, 2) + "\n",
       invalid},
      {"five lines", sig + "extra\n", invalid},
      {"blank line after", sig + "\n", invalid},
      {"73 bytes", with_line(sig, 1, signature_line("ED", 73)), invalid},
      {"75 bytes", with_line(sig, 1, signature_line("ED", 75)), invalid},
      {"signature line not Base64", with_line(sig, 1, line_of(sig, 1) + "!"), invalid},
      {"no trusted prefix", with_line(sig, 2, "timestamp:1"), invalid},
      {"prefix without space", with_line(sig, 2, "trusted comment:x"), invalid},
      {"untrusted in third line", with_line(sig, 2, "untrusted comment: x"), invalid},
      {"63-byte global", with_line(sig, 3, b64(std::string(63, 'g'))), invalid},
      {"65-byte global", with_line(sig, 3, b64(std::string(65, 'g'))), invalid},
      {"global not Base64", with_line(sig, 3, global.substr(0, global.size() - 1)), invalid},
      {"unknown algorithm", with_line(sig, 1, signature_line("eD", 74)), unsupported},
      {"empty algorithm", with_line(sig, 1, signature_line(std::string(2, '\0'), 74)), unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_signature(b64(c.file)).error(), c.message);
  }
}

// Structures filled by hand never pass through the decoders, so verify has to check the algorithms
// itself.
TEST(Minisign, RejectsHandMadeUnsupportedAlgorithms) {
  PublicKey key;
  key.algorithm = kPure;
  Signature signature;
  signature.algorithm = {'X', 'X'};
  EXPECT_EQ(verify(key, {}, signature).error(), kUnsupportedAlgorithm);
  // kPrehashed is fine for a signature but not for a key, so the key's algorithm is checked as
  // well.
  key.algorithm = kPrehashed;
  signature.algorithm = kPure;
  EXPECT_EQ(verify(key, {}, signature).error(), kUnsupportedAlgorithm);
  key.algorithm = kPure;
  // Both algorithms are supported now, so this failure comes from checking the signature.
  EXPECT_EQ(verify(key, {}, signature).error(), kVerificationFailed);  // all-zero signature
}

}  // namespace
}  // namespace dovra::minisign
