#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
constexpr DWORD kLong = 30000;

// The service group of this program: "nogroup", the primary group of user 65534 (read
// once per process, so set before anything reads it).
const bool kGroupSet = ::setenv("PLATFORM_SERVICE_GROUP", "nogroup", 1) == 0;

fs::path objects_dir() {
    return plat::machine_root() / "kernel" / "objects";
}

std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Files of named objects (a killed process may have left some, for the next creator).
std::set<fs::path> object_files() {
    std::set<fs::path> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(objects_dir(), ec))
        if (e.path().filename().string().rfind(".lock", 0) != 0) files.insert(e.path().filename());
    return files;
}

unsigned char pattern(int i) {
    return static_cast<unsigned char>(i ^ 0x5A);
}

// ---- Child roles -----------------------------------------------------------------

VX_CHILD_ROLE(NamedPeer) {
    HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"kt-peer-map");
    ASSERT_NE(map, nullptr);
    auto* view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(view[i], pattern(i)) << i;
    // A local and a named object in one wait; the parent sets the named one.
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\kt-peer-go");
    ASSERT_NE(go, nullptr);
    HANDLE both[] = {local, go};
    ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, kLong), WAIT_OBJECT_0 + 1);
    view[0] = 0xEE;
    HANDLE reply = OpenEventA(EVENT_MODIFY_STATE, FALSE, "kt-peer-reply");
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(SetEvent(reply));
}

VX_CHILD_ROLE(NamedCrash) {
    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000,
                                    u"kt-crash-map");
    ASSERT_NE(map, nullptr);
    auto* view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::memset(view, 0x5A, 0x20000);
    ASSERT_NE(CreateMutexW(nullptr, TRUE, u"kt-crash-mutex"), nullptr);
    ASSERT_NE(CreateEventW(nullptr, TRUE, FALSE, u"kt-crash-evt"), nullptr);
    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"kt-crash-ready");
    ASSERT_NE(ready, nullptr);
    SetEvent(ready);
    // Held until killed.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, static_cast<DWORD>(vxtest::kChildBound.count()));
}

// Another account, or files this account may not open: the owner's objects are refused,
// one made open to everyone is not.
VX_CHILD_ROLE(NamedDenied) {
    if (geteuid() == 0) {  // a member of the service group
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, u"kt-denied"),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"kt-denied-evt"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE open = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"kt-open-evt");
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(SetEvent(open));
}

// A user outside the service group opens no object, not even one with a null access list.
VX_CHILD_ROLE(NamedOutsider) {
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setgid(1), 0);
    ASSERT_EQ(setuid(65534), 0);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"kt-open-evt"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"kt-outsider-evt"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A Ctrl-C that no handler takes ends the process by the signal.
VX_CHILD_ROLE(CtrlCDeclined) {
    ASSERT_TRUE(SetConsoleCtrlHandler([](DWORD) -> BOOL { return FALSE; }, TRUE));
    ASSERT_EQ(raise(SIGINT), 0);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, kLong);
    ADD_FAILURE() << "still running after the Ctrl-C";
}

// ---- Cross-process ---------------------------------------------------------------

TEST(NamedObjects, ChildSeesMappingAndEvents) {
    HANDLE map =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"kt-peer-map");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < 256; ++i) view[i] = pattern(i);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"kt-peer-go");
    HANDLE reply = CreateEventW(nullptr, FALSE, FALSE, u"kt-peer-reply");
    ASSERT_TRUE(go && reply);

    vxtest::Child child(vxtest::child("NamedPeer"));
    ASSERT_TRUE(child.started());
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(reply, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(view[0], 0xEE);
    UnmapViewOfFile(view);
    for (HANDLE h : {map, go, reply}) CloseHandle(h);
}

TEST(NamedObjects, KilledCreatorLeavesNothingThatBlocks) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"kt-crash-ready");
    ASSERT_NE(ready, nullptr);
    vxtest::Child child(vxtest::child("NamedCrash"));
    ASSERT_TRUE(child.started());
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);

    // Seen from here while the child lives: "already exists", with its data.
    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000,
                                    u"kt-crash-map");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    auto* view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0x10000, 16));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[15], 0x5A);
    UnmapViewOfFile(view);
    CloseHandle(map);
    HANDLE evt = CreateEventW(nullptr, TRUE, FALSE, u"kt-crash-evt");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(evt);
    HANDLE m = CreateMutexW(nullptr, TRUE, u"kt-crash-mutex");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);  // the child owns it

    HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = WAIT_FAILED;
    BOOL released = FALSE;
    std::thread waiter([&] {
        SetEvent(waiting);
        result = WaitForSingleObject(m, kLong);
        released = ReleaseMutex(m);
    });
    ASSERT_EQ(WaitForSingleObject(waiting, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(child.kill(), 128 + SIGKILL);
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED);
    EXPECT_TRUE(released);
    CloseHandle(m);
    CloseHandle(waiting);

    // Every holder is gone: the names are free for a new creator, who keeps no descriptor
    // of the files it found once it has closed its objects.
    const std::size_t fds = open_fd_count();
    SetLastError(ERROR_ALREADY_EXISTS);
    map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000,
                             u"kt-crash-map");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0x10000, 16));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[15], 0);
    UnmapViewOfFile(view);
    CloseHandle(map);
    for (const char16_t* name : {u"kt-crash-evt", u"kt-crash-mutex"}) {
        HANDLE h = std::u16string_view(name) == u"kt-crash-evt"
                       ? CreateEventW(nullptr, TRUE, FALSE, name)
                       : CreateMutexW(nullptr, FALSE, name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        CloseHandle(h);
    }
    EXPECT_EQ(open_fd_count(), fds);
    CloseHandle(ready);
}

TEST(ConsoleControl, CtrlCThatNoHandlerTakesEndsTheProcess) {
    vxtest::Child child(vxtest::child("CtrlCDeclined"));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 128 + SIGINT);
}

TEST(NamedObjects, MutexOfDeadProcessIsAbandonedForALaterWaiter) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"kt-crash-ready");
    vxtest::Child child(vxtest::child("NamedCrash"));
    ASSERT_TRUE(child.started());
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    HANDLE m = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"kt-crash-mutex");
    ASSERT_NE(m, nullptr);
    child.kill();
    // Nobody waited while it died; the next wait (even without a time-out) finds out.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
    CloseHandle(ready);
}

TEST(NamedObjects, ObjectsThatMayNotBeOpenedAreAccessDenied) {
    HANDLE guard =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, u"kt-denied");
    HANDLE evt = CreateEventW(nullptr, TRUE, FALSE, u"kt-denied-evt");
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES everyone{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
    HANDLE open = CreateEventW(&everyone, TRUE, FALSE, u"kt-open-evt");
    ASSERT_TRUE(guard && evt && open);
    if (geteuid() == 0) {
        // The child runs as another account; let it reach the objects folder.
        for (auto dir : {plat::machine_root(), plat::machine_root() / "kernel"})
            fs::permissions(dir,
                            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    } else {
        // The same account: files it may not open stand for another account's.
        for (const char* f : {"kt-denied", "kt-denied-evt"})
            fs::permissions(objects_dir() / f, fs::perms::none);
    }
    vxtest::Child child(vxtest::child("NamedDenied"));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(WaitForSingleObject(open, 0), WAIT_OBJECT_0);
    if (geteuid() == 0) {
        vxtest::Child outsider(vxtest::child("NamedOutsider"));
        ASSERT_TRUE(outsider.started());
        EXPECT_EQ(outsider.wait(), 0);
    }
    for (HANDLE h : {guard, evt, open}) CloseHandle(h);
}

// A member of the service group that takes a name first (open to the group) and holds
// its object until its standard input ends.
VX_CHILD_ROLE(NamedSquatter) {
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setgid(65534), 0);
    ASSERT_EQ(setuid(65534), 0);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES group{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
    HANDLE guard =
        CreateFileMappingW(INVALID_HANDLE_VALUE, &group, PAGE_READWRITE, 0, 32, u"kt-squatted");
    ASSERT_NE(guard, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    CloseHandle(guard);
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(NamedObjects, AnotherUsersObjectIsNeverTakenForTheAdministratorsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the administrator, to run another user";
    ASSERT_TRUE(kGroupSet);
    // The objects' folders, made as the layer makes them (open to the group); the member
    // may enter the root, as it may the default one.
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"kt-squat-first");
    ASSERT_NE(first, nullptr);
    fs::permissions(plat::machine_root(), fs::perms(0755));
    vxtest::Spawn spawn = vxtest::child("NamedSquatter");
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child squatter(spawn);
    ASSERT_TRUE(squatter.read_until("ready\n", std::chrono::seconds(30))) << squatter.seen();
    // The administrator's guard of the same name is its own, new: a member cannot make it
    // believe that another instance runs.
    const std::size_t descriptors = open_descriptors();
    SetLastError(0);
    HANDLE ours =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, u"kt-squatted");
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat((objects_dir() / "kt-squatted").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // Nothing of the member's file stays open: planted names cannot use up descriptors.
    CloseHandle(ours);
    EXPECT_EQ(open_descriptors(), descriptors);
    squatter.close_in();
    EXPECT_EQ(squatter.wait(), 0);
    CloseHandle(first);
}

// ---- Within the process ------------------------------------------------------------

TEST(NamedObjects, OneNamespace) {
    const auto before = object_files();
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, u"kt-same");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    struct Case {
        const char16_t* name;
        DWORD error;
    };
    for (Case c :
         {Case{u"kt-same", ERROR_ALREADY_EXISTS}, Case{u"Global\\kt-same", ERROR_ALREADY_EXISTS},
          Case{u"Local\\kt-same", ERROR_ALREADY_EXISTS}, Case{u"KT-SAME", ERROR_SUCCESS}}) {
        HANDLE h = CreateEventW(nullptr, TRUE, TRUE, c.name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        CloseHandle(h);
    }
    // The same object: set through one handle, taken through the other.
    HANDLE b = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"kt-same");
    ASSERT_NE(b, nullptr);
    SetEvent(b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    // Another kind under the name is refused.
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"kt-same"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"kt-same"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(a);
    CloseHandle(b);
    // Gone with its last handle.
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"kt-same"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(object_files(), before);
}

// Names that differ in one character, whatever the character, are different objects.
TEST(NamedObjects, NamesThatDifferInOneCharacterAreDifferentObjects) {
    const char16_t* const names[] = {
        u"kt-one-*", u"kt-one-:",      u"kt-one-+",      u"kt-one-;",      u"kt-one- ",
        u"kt-one-!", u"kt-one-\u0430", u"kt-one-\u0431", u"kt-one-\u0530", u"kt-one-\u1430",
    };
    std::vector<HANDLE> made;
    for (const char16_t* name : names) {
        SetLastError(0);
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << made.size();
        made.push_back(h);
    }
    for (HANDLE h : made) CloseHandle(h);
}

TEST(NamedObjects, NamesStayInsideTheRoot) {
    const std::u16string long_name(200, u'.');
    const std::u16string too_long(MAX_PATH + 1, u'x');
    const std::u16string names[] = {
        u"../../kt-escape",          u"a/b",    u"Fsdqer\\AZDJJJ1P", u"..", u"/kt-abs",
        u"\u043a\u043b\u044e\u0447", long_name, long_name + u"!"};
    const auto before = object_files();
    std::vector<HANDLE> handles;
    for (const auto& n : names) {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, n.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        handles.push_back(h);
    }
    EXPECT_EQ(object_files().size(), before.size() + std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, names[i].c_str());
        ASSERT_NE(h, nullptr);
        SetEvent(h);
        EXPECT_EQ(WaitForSingleObject(handles[i], 0), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_FALSE(fs::exists(plat::machine_root().parent_path() / "kt-escape"));
    EXPECT_FALSE(fs::exists("/kt-abs"));
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, too_long.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    for (HANDLE h : handles) CloseHandle(h);
    EXPECT_EQ(object_files(), before);
}

// Narrow names are UTF-8: a well-formed one names the object of its wide form, a
// malformed one no object at all.
TEST(NamedObjects, NarrowNamesAreUtf8AndMalformedOnesNameNothing) {
    HANDLE wide = CreateEventW(nullptr, TRUE, FALSE, u"kt-\u0080-\u043a-\U0001F600");
    ASSERT_NE(wide, nullptr);
    HANDLE narrow = OpenEventA(EVENT_ALL_ACCESS, FALSE, "kt-\xC2\x80-\xD0\xBA-\xF0\x9F\x98\x80");
    ASSERT_NE(narrow, nullptr) << GetLastError();
    SetEvent(narrow);
    EXPECT_EQ(WaitForSingleObject(wide, 0), WAIT_OBJECT_0);
    CloseHandle(narrow);
    CloseHandle(wide);
    const char* const malformed[] = {
        "kt-\x80",              // a continuation byte first
        "kt-\xC2",              // a sequence cut short
        "kt-\xC0\x80",          // an overlong form
        "kt-\xED\xA0\x80",      // a surrogate
        "kt-\xF4\x90\x80\x80",  // beyond the last code point
        "kt-\xF8\x88\x80\x80",  // no such lead byte
    };
    const auto before = object_files();
    for (const char* name : malformed) {
        SCOPED_TRACE(name + 3);
        SetLastError(0);
        EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        SetLastError(0);
        EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    EXPECT_EQ(object_files(), before);
}

// Each code point at the edge of a UTF-8 length, and the first and last beyond the basic
// plane, names in the narrow form the object its wide form names.
TEST(NamedObjects, NarrowNamesAtEachLengthsEdgeNameTheWideObject) {
    struct Case {
        const char16_t* wide;
        const char* narrow;
    };
    const Case cases[] = {
        {u"kt-edge-\u007F", "kt-edge-\x7F"},
        {u"kt-edge-\u0080", "kt-edge-\xC2\x80"},
        {u"kt-edge-\u07FF", "kt-edge-\xDF\xBF"},
        {u"kt-edge-\u0800", "kt-edge-\xE0\xA0\x80"},
        {u"kt-edge-\uFFFD", "kt-edge-\xEF\xBF\xBD"},
        {u"kt-edge-\U00010000", "kt-edge-\xF0\x90\x80\x80"},
        {u"kt-edge-\U0010FFFF", "kt-edge-\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow + 8);
        HANDLE wide = CreateEventW(nullptr, TRUE, FALSE, c.wide);
        ASSERT_NE(wide, nullptr);
        HANDLE narrow = OpenEventA(EVENT_ALL_ACCESS, FALSE, c.narrow);
        EXPECT_NE(narrow, nullptr) << GetLastError();
        if (narrow != nullptr) {
            SetEvent(narrow);
            EXPECT_EQ(WaitForSingleObject(wide, 0), WAIT_OBJECT_0);
            CloseHandle(narrow);
        }
        CloseHandle(wide);
    }
}

TEST(NamedObjects, MixedWaitsAndAbandonment) {
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"kt-mixed");
    HANDLE local = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE m = CreateMutexW(nullptr, FALSE, u"kt-mixed-mutex");
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, u"kt-mixed-sem");
    ASSERT_TRUE(named && local && m && s);
    HANDLE s2 = CreateSemaphoreW(nullptr, 0, 9, u"kt-mixed-sem");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(s2, 1, &previous));  // the first one's count and limit
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(ReleaseSemaphore(s2, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);

    std::thread setter([&] { SetEvent(named); });
    HANDLE any[] = {local, named};
    EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, kLong), WAIT_OBJECT_0 + 1);
    setter.join();

    std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
    owner.join();
    SetEvent(local);
    HANDLE all[] = {local, s, m};
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, kLong), WAIT_ABANDONED_0 + 2);
    EXPECT_TRUE(ReleaseMutex(m));
    for (HANDLE h : {named, local, m, s, s2}) CloseHandle(h);
}

TEST(NamedObjects, MappingViewsAndAccess) {
    HANDLE ro =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, u"kt-guard");
    ASSERT_NE(ro, nullptr);
    struct Case {
        DWORD access, offset;
        SIZE_T bytes;
        DWORD error;  // 0: the view maps
    };
    for (Case c : {Case{FILE_MAP_READ, 0, 0, 0}, Case{FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
                   Case{FILE_MAP_ALL_ACCESS, 0, 32, ERROR_ACCESS_DENIED},
                   Case{FILE_MAP_READ, 0, 33, ERROR_ACCESS_DENIED},
                   Case{FILE_MAP_READ, 4096, 1, ERROR_MAPPED_ALIGNMENT}}) {
        SetLastError(0);
        void* v = MapViewOfFile(ro, c.access, 0, c.offset, c.bytes);
        EXPECT_EQ(v == nullptr, c.error != 0) << c.access << " " << c.bytes;
        if (v) {
            EXPECT_EQ(static_cast<unsigned char*>(v)[31], 0);
            EXPECT_TRUE(UnmapViewOfFile(v));
        } else {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    HANDLE again =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, u"kt-guard");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(again);
    CloseHandle(ro);

    // A view keeps its mapping alive after the last handle is closed.
    HANDLE rw = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64,
                                   "SCANNER VIDEO QUEUE");
    ASSERT_NE(rw, nullptr);
    auto* v1 = static_cast<std::uint64_t*>(MapViewOfFile(rw, FILE_MAP_ALL_ACCESS, 0, 0, 32));
    ASSERT_NE(v1, nullptr);
    *v1 = 0x1122334455667788ull;
    CloseHandle(rw);
    HANDLE reopened = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "SCANNER VIDEO QUEUE");
    ASSERT_NE(reopened, nullptr);
    auto* v2 = static_cast<std::uint64_t*>(MapViewOfFile(reopened, FILE_MAP_READ, 0, 0, 8));
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(*v2, 0x1122334455667788ull);
    EXPECT_TRUE(UnmapViewOfFile(v2));
    EXPECT_TRUE(UnmapViewOfFile(v1));
    SetLastError(0);
    EXPECT_FALSE(UnmapViewOfFile(v1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    CloseHandle(reopened);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "SCANNER VIDEO QUEUE"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // An unmapped view gives its addresses back: a view may be placed there again.
    HANDLE anon =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(anon, nullptr);
    void* first = MapViewOfFile(anon, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(UnmapViewOfFile(first));
    void* placed = MapViewOfFileEx(anon, FILE_MAP_ALL_ACCESS, 0, 0, 0, first);
    EXPECT_EQ(placed, first) << GetLastError();
    if (placed) {
        EXPECT_TRUE(UnmapViewOfFile(placed));
    }
    CloseHandle(anon);

    // A copy view writes to its own copy only, on a mapping that may be written or not:
    // the section and its other views keep their bytes.
    for (const DWORD protect : {PAGE_READWRITE, PAGE_READONLY}) {
        SCOPED_TRACE(protect);
        HANDLE section =
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protect, 0, 4096, u"kt-copy");
        ASSERT_NE(section, nullptr);
        auto* shared = static_cast<unsigned char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
        auto* copy = static_cast<unsigned char*>(MapViewOfFile(section, FILE_MAP_COPY, 0, 0, 0));
        ASSERT_NE(shared, nullptr);
        ASSERT_NE(copy, nullptr) << GetLastError();
        copy[7] = 0x5A;
        EXPECT_EQ(copy[7], 0x5A);
        EXPECT_EQ(shared[7], 0);
        auto* later = static_cast<unsigned char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(later[7], 0);
        EXPECT_TRUE(UnmapViewOfFile(later));
        EXPECT_TRUE(UnmapViewOfFile(copy));
        EXPECT_TRUE(UnmapViewOfFile(shared));
        CloseHandle(section);
    }

    SetLastError(0);
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(NamedObjects, NullAccessListOpensToTheServiceGroup) {
    ASSERT_TRUE(kGroupSet);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES open_to_all{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
    HANDLE shared = CreateEventW(&open_to_all, FALSE, FALSE, u"kt-open");
    HANDLE own = CreateEventW(nullptr, FALSE, FALSE, u"kt-own");
    ASSERT_TRUE(shared && own);
    struct stat st {};
    // Every caller of the machine is the service group's, never everyone; the folder too.
    ASSERT_EQ(stat((objects_dir() / "kt-open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, 65534u);
    ASSERT_EQ(stat((objects_dir() / "kt-own").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(objects_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 03770u);
    EXPECT_EQ(st.st_gid, 65534u);
    CloseHandle(shared);
    CloseHandle(own);
}

}  // namespace
