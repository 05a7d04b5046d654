// The client impersonation check, the entry points' gate and the extended-status holder.
#include "Impersonation.h"
#include "platform/comchannel.h"
#include "platform/wmi.h"
#include "wexley_test_support.h"

namespace {

using namespace wexley_test;
using plat::com::CallScope;

using Impersonation = WexleyTest;

TEST_F(Impersonation, LevelOfTheCallingClient) {
    // Each case resets level to 99, so a call that left it unwritten would show. The reported
    // level is one above the token's: SecurityAnonymous is 0 and gives 1, SecurityDelegation is 3
    // and gives 4. A token level outside those four gives an error and level 1.
    DWORD level = 0;
    // No call in progress: CoImpersonateClient's failure, level 1.
    EXPECT_EQ(GetClientImpersonationLevel(&level), RPC_E_CALL_COMPLETE);
    EXPECT_EQ(level, 1u);
    const struct {
        DWORD token;
        HRESULT result;
        DWORD level;
    } cases[] = {
        {SecurityAnonymous, S_OK, 1},
        {SecurityIdentification, S_OK, 2},
        {SecurityImpersonation, S_OK, 3},
        {SecurityDelegation, S_OK, 4},
        {7, static_cast<HRESULT>(0x8007FFFF), 1},
    };
    for (const auto& c : cases) {
        CallScope call({1000, 1000, 4242}, c.token);
        level = 99;
        EXPECT_EQ(GetClientImpersonationLevel(&level), c.result) << c.token;
        EXPECT_EQ(level, c.level) << c.token;
        EXPECT_FALSE(plat::com::is_impersonating());  // always reverted
    }
}

TEST_F(Impersonation, TheGateRefusesBelowImpersonate) {
    {
        CallScope call({}, SecurityIdentification);
        ImpersonationGuard guard;
        EXPECT_EQ(guard.ImpersonateClient(), WBEM_E_ACCESS_DENIED);
        // Checked while the guard still lives: a refusal must undo the impersonation at once, not
        // in the guard's destructor.
        EXPECT_FALSE(plat::com::is_impersonating());
    }
    {
        CallScope call({}, SecurityImpersonation);
        {
            ImpersonationGuard guard;
            EXPECT_EQ(guard.ImpersonateClient(), S_OK);
            EXPECT_TRUE(plat::com::is_impersonating());
        }
        EXPECT_FALSE(plat::com::is_impersonating());  // the guard reverted on leaving
    }
    // No CallScope is left here, so the failure to impersonate comes through unchanged instead of
    // as WBEM_E_ACCESS_DENIED.
    ImpersonationGuard outside;
    EXPECT_EQ(outside.ImpersonateClient(), RPC_E_CALL_COMPLETE);
}

TEST_F(Impersonation, ExtendedStatusHolder) {
    plat::wmi::Repository repository;
    auto ns = repository.open_namespace(u"root\\cimv2");
    CExtendedStatusHolder held(ns.get(), nullptr);
    EXPECT_EQ(held.Result(), WBEM_S_NO_ERROR);
    ASSERT_NE(held.StatusClass(), nullptr);
    // With null for every output, this asks only whether the class has a StatusCode property.
    EXPECT_EQ(held.StatusClass()->Get(u"StatusCode", 0, nullptr, nullptr, nullptr),
              WBEM_S_NO_ERROR);
    // Without a namespace there is nothing to fetch the class from; the holder still constructs
    // and reports the reason through Result.
    CExtendedStatusHolder none(nullptr, nullptr);
    EXPECT_EQ(none.StatusClass(), nullptr);
    EXPECT_EQ(none.Result(), WBEM_E_INVALID_PARAMETER);
}

}  // namespace
