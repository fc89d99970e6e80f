// The application manifest of the built brevora.exe, read back the way the
// system reads it when it starts the program: the resource itself, and the
// activation context the loader makes from it. A manifest the loader refuses
// stops the program before its first line runs, so the context must build.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// Builds an activation context from the manifest inside the program that BREVORA_EXE names, then
// asks that context what the system understood. The fixture makes the context before each test,
// and the handle wrappers release it and the loaded module. One test reads the raw resource text
// instead; the others query the parsed result for supported systems, common controls, DPI setting
// and run level. Queries whose answer varies in size are made twice, first for the size and then
// for the data.
struct ModuleTraits {
  using Type = HMODULE;
  static Type invalid() { return nullptr; }
  static bool valid(Type m) { return m != nullptr; }
  static void close(Type m) { FreeLibrary(m); }
};
struct ActivationContextTraits {
  using Type = HANDLE;
  static Type invalid() { return INVALID_HANDLE_VALUE; }
  // CreateActCtxW reports failure with INVALID_HANDLE_VALUE, not null, so a null test alone would
  // take a failed call for a context.
  static bool valid(Type h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void close(Type h) { ReleaseActCtx(h); }
};
using UniqueModule = UniqueResource<ModuleTraits>;
using UniqueActivationContext = UniqueResource<ActivationContextTraits>;

struct CompatibilityElement {
  GUID id;
  ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
};

// The elements of a CompatibilityInformationInActivationContext answer.
// Current systems end each element with the highest version the program was
// tested on (8 bytes), which the MinGW headers do not have yet: the element's
// size follows from the size of the whole answer.
std::vector<CompatibilityElement> compatibility_elements(const std::vector<unsigned char>& answer) {
  DWORD count = 0;
  // An answer too short to hold even the count yields no elements, so the caller's comparison
  // fails rather than reading past the end.
  if (answer.size() < sizeof count) return {};
  std::memcpy(&count, answer.data(), sizeof count);
  constexpr size_t kWithVersion = sizeof(GUID) + 8 + 8;  // id, type and padding, version
  // Four elements make 8 + 4 * 32 = 136 bytes with versions, but 4 + 4 * 20 = 84 without them, so
  // the total tells the layouts apart.
  const bool with_version = answer.size() == 8 + count * kWithVersion;
  // The 8-byte version field aligns the elements to 8, which leaves 4 bytes of padding after the
  // count; without it they follow the count directly.
  const size_t first = with_version ? 8 : sizeof(DWORD);
  const size_t size = with_version ? kWithVersion : sizeof(COMPATIBILITY_CONTEXT_ELEMENT);
  std::vector<CompatibilityElement> elements;
  // The second condition stops at the last element that lies wholly inside the answer, whatever
  // the count claims.
  for (size_t i = 0; i < count && first + (i + 1) * size <= answer.size(); ++i) {
    CompatibilityElement element{};
    const unsigned char* at = answer.data() + first + i * size;
    // Copied bytewise because the offsets into the byte buffer need not suit the alignment of
    // these types.
    std::memcpy(&element.id, at, sizeof element.id);
    std::memcpy(&element.type, at + sizeof element.id, sizeof element.type);
    elements.push_back(element);
  }
  return elements;
}

// Gives an empty path when the variable is not set, which SetUp turns into a failure.
std::wstring program_path() {
  const auto path = get_env("BREVORA_EXE");
  return path ? to_wide(*path) : std::wstring();
}

// A fatal failure in SetUp keeps the test body from running, so the tests can use context_ without
// checking it again.
class ProgramManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = program_path();
    ASSERT_FALSE(path_.empty()) << "BREVORA_EXE names the built program";
    ACTCTXW request{};
    request.cbSize = sizeof request;
    // Without this flag the system ignores lpResourceName.
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path_.c_str();
    request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
    context_.reset(CreateActCtxW(&request));
    ASSERT_TRUE(context_) << last_error("CreateActCtx").full_message();
  }

  // The encoded identities of the assemblies the context holds, the
  // program's own first.
  std::vector<std::wstring> assembly_identities() const {
    SIZE_T needed = 0;
    // With no buffer this call is expected to fail; only the size it leaves in needed matters.
    QueryActCtxW(0, context_.get(), nullptr, ActivationContextDetailedInformation, nullptr, 0, &needed);
    // Never smaller than the fixed structure: should the size query give 0, ulAssemblyCount is
    // still read from zeroed memory inside the buffer, and the loop below does not run.
    std::vector<unsigned char> answer(std::max<SIZE_T>(needed, sizeof(ACTIVATION_CONTEXT_DETAILED_INFORMATION)));
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so cannot
    // stand in a function that returns one.
    EXPECT_TRUE(QueryActCtxW(0, context_.get(), nullptr, ActivationContextDetailedInformation, answer.data(),
                             answer.size(), &needed));
    const auto* detail = reinterpret_cast<const ACTIVATION_CONTEXT_DETAILED_INFORMATION*>(answer.data());
    std::vector<std::wstring> identities;
    // Assemblies are numbered from 1, so the count itself is the last valid index.
    for (DWORD index = 1; index <= detail->ulAssemblyCount; ++index) {
      needed = 0;
      QueryActCtxW(0, context_.get(), &index, AssemblyDetailedInformationInActivationContext, nullptr, 0, &needed);
      std::vector<unsigned char> buffer(needed);
      if (needed == 0 || !QueryActCtxW(0, context_.get(), &index, AssemblyDetailedInformationInActivationContext,
                                       buffer.data(), buffer.size(), &needed))
        continue;
      const auto* assembly = reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
      // The identity pointer leads into buffer, which ends with this pass, so the text is copied
      // into a string.
      if (assembly->lpAssemblyEncodedAssemblyIdentity)
        identities.emplace_back(assembly->lpAssemblyEncodedAssemblyIdentity);
    }
    return identities;
  }

  std::wstring path_;
  UniqueActivationContext context_;
};

TEST_F(ProgramManifest, IsTheResourceTheLoaderReads) {
  // Mapped as data only: none of the program's code runs and its imports are not loaded.
  UniqueModule program(
      LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(program) << last_error("LoadLibraryEx").full_message();
  HRSRC found = FindResourceW(program.get(), CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
  ASSERT_NE(found, nullptr) << "brevora.exe has no manifest as resource 1";
  HGLOBAL loaded = LoadResource(program.get(), found);
  ASSERT_NE(loaded, nullptr);
  // The resource is not null-terminated, so its length comes from SizeofResource. The bytes belong
  // to the module and stay valid only while program holds it.
  const std::string text(static_cast<const char*>(LockResource(loaded)), SizeofResource(program.get(), found));
  // rfind with position 0 can match only at the very start, so even a blank or a byte order mark
  // before the declaration fails.
  EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos) << text;
}

TEST_F(ProgramManifest, NamesEverySystemFromWindows7On) {
  SIZE_T needed = 0;
  QueryActCtxW(0, context_.get(), nullptr, CompatibilityInformationInActivationContext, nullptr, 0, &needed);
  ASSERT_GT(needed, 0u) << last_error("QueryActCtx").full_message();
  std::vector<unsigned char> buffer(needed);
  ASSERT_TRUE(QueryActCtxW(0, context_.get(), nullptr, CompatibilityInformationInActivationContext, buffer.data(),
                           buffer.size(), &needed));
  std::set<std::string> systems;
  for (const CompatibilityElement& element : compatibility_elements(buffer)) {
    // The same answer can carry entries other than operating systems, and these are passed over.
    if (element.type != ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) continue;
    wchar_t text[64] = {};
    // A GUID takes 38 characters and a terminator, and 0 would mean the buffer is too small. The
    // hex digits come out in upper case within braces, as in the expected set.
    ASSERT_GT(StringFromGUID2(element.id, text, 64), 0);
    systems.insert(to_utf8(text));
  }
  // Compared as whole sets: a missing or an additional system fails, while the order in the
  // manifest does not matter.
  EXPECT_EQ(systems, (std::set<std::string>{
                         "{35138B9A-5D96-4FBD-8E2D-A2440225F93A}",  // Windows 7
                         "{4A2F28E3-53B9-4441-BA9C-D69D4A4A6E38}",  // Windows 8
                         "{1F676C76-80E1-4239-95BB-83D0F6D0DA78}",  // Windows 8.1
                         "{8E0F7A12-BFB3-4FE8-B9A5-48FD50A15A9A}",  // Windows 10 and 11
                     }));
}

// Without this dependency a program gets version 5 of the common controls, with their older look.
TEST_F(ProgramManifest, AsksForTheCurrentCommonControls) {
  const std::vector<std::wstring> identities = assembly_identities();
  const auto common_controls = std::find_if(identities.begin(), identities.end(), [](const std::wstring& identity) {
    return identity.find(L"Microsoft.Windows.Common-Controls") != std::wstring::npos;
  });
  // Has to be fatal, because the iterator is dereferenced next.
  ASSERT_NE(common_controls, identities.end()) << "no Common-Controls assembly among " << identities.size();
  const std::string identity = to_utf8(*common_controls);
  // The manifest asks for 6.0.0.0; the system binds the 6.0 version it has.
  EXPECT_NE(identity.find("version=\"6.0."), std::string::npos) << identity;
  EXPECT_NE(identity.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos) << identity;
}

TEST_F(ProgramManifest, RunsDpiUnawareAsTheWindowsAreLaidOut) {
  wchar_t value[32] = {};
  SIZE_T written = 0;
  // The query fails when the manifest leaves the setting out, so the value must be written there
  // and not merely be the default.
  ASSERT_TRUE(QueryActCtxSettingsW(0, context_.get(), L"http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                                   L"dpiAware", value, 32, &written))
      << last_error("QueryActCtxSettings").full_message();
  EXPECT_EQ(to_utf8(value), "false");
  // No newer setting overrides it.
  EXPECT_FALSE(QueryActCtxSettingsW(0, context_.get(), L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                    L"dpiAwareness", value, 32, &written));
}

TEST_F(ProgramManifest, RunsAsTheUserWhoStartedIt) {
  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level{};
  SIZE_T needed = 0;
  // The answer has a fixed size, so one call is enough. This is the level the system parsed,
  // whereas the resource test finds only the text.
  ASSERT_TRUE(QueryActCtxW(0, context_.get(), nullptr, RunlevelInformationInActivationContext, &run_level,
                           sizeof run_level, &needed))
      << last_error("QueryActCtx").full_message();
  EXPECT_EQ(run_level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  // Nonzero would ask for the right to drive the windows of programs with higher privileges.
  EXPECT_EQ(run_level.UiAccess, 0u);
}

}  // namespace
}  // namespace brevora
