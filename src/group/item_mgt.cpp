// IOPCItemMgt of COpcGroup: the front ends of the seven methods.
//
// Every method first answers E_FAIL for a removed group and E_POINTER for a
// missing required pointer, clears its out pointers, allocates the out
// arrays zeroed in task memory (E_OUTOFMEMORY when that fails), checks the
// server handles (OPC_E_INVALIDHANDLE per entry) and runs the group's
// operation (item_ops.cpp).  A failing operation frees the arrays; on
// success they become the client's.  No C++ exception leaves a method.
#include "group/guarded.h"
#include "group/item_enum.h"
#include "group/opc_group.h"
#include "tessel/toolkit/task_mem.h"

HRESULT STDMETHODCALLTYPE COpcGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                              OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (pItemArray == nullptr || ppAddResults == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppAddResults = nullptr;
    *ppErrors = nullptr;
    tessel::TaskMem<OPCITEMRESULT> results(dwCount);
    if (!results) return E_OUTOFMEMORY;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    const HRESULT hr =
        Guarded([&] { return DoAddItems(dwCount, pItemArray, results.get(), errors.get()); });
    if (FAILED(hr)) return hr;
    *ppAddResults = results.release();
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                                   BOOL bBlobUpdate,
                                                   OPCITEMRESULT** ppValidationResults,
                                                   HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (pItemArray == nullptr || ppValidationResults == nullptr || ppErrors == nullptr) {
        return E_POINTER;
    }
    *ppValidationResults = nullptr;
    *ppErrors = nullptr;
    tessel::TaskMem<OPCITEMRESULT> results(dwCount);
    if (!results) return E_OUTOFMEMORY;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    const HRESULT hr = Guarded([&] {
        return DoValidateItems(dwCount, pItemArray, bBlobUpdate, results.get(), errors.get());
    });
    if (FAILED(hr)) return hr;
    *ppValidationResults = results.release();
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer,
                                                 HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppErrors = nullptr;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    const HRESULT hr = Guarded([&] {
        CheckItemHandles(dwCount, phServer, errors.get());
        return DoRemoveItems(dwCount, phServer, errors.get());
    });
    if (FAILED(hr)) return hr;
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer,
                                                    BOOL bActive, HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppErrors = nullptr;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    const HRESULT hr = Guarded([&] {
        {
            ItemTable::Locked table(m_table);
            CheckItemHandles(dwCount, phServer, errors.get());
            // A deactivated item is out of service at once, also when it
            // was inactive already.
            if (!bActive) {
                for (DWORD i = 0; i < dwCount; ++i) {
                    if (COpcItem* item = errors[i] == S_OK ? table.Find(phServer[i]) : nullptr) {
                        item->m_wQuality = OPC_QUALITY_OUT_OF_SERVICE;
                    }
                }
            }
        }
        return DoSetActiveState(dwCount, phServer, bActive, errors.get());
    });
    if (FAILED(hr)) return hr;
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer,
                                                      OPCHANDLE* phClient, HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || phClient == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppErrors = nullptr;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    const HRESULT hr = Guarded([&] {
        CheckItemHandles(dwCount, phServer, errors.get());
        return DoSetClientHandles(dwCount, phServer, phClient, errors.get());
    });
    if (FAILED(hr)) return hr;
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer,
                                                  VARTYPE* pRequestedDatatypes,
                                                  HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || pRequestedDatatypes == nullptr || ppErrors == nullptr) {
        return E_POINTER;
    }
    *ppErrors = nullptr;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    const HRESULT hr = Guarded([&] {
        CheckItemHandles(dwCount, phServer, errors.get());
        return DoSetDatatypes(dwCount, phServer, pRequestedDatatypes, errors.get());
    });
    if (FAILED(hr)) return hr;
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
    if (IsRemoved()) return E_FAIL;
    if (ppUnk == nullptr) return E_POINTER;
    *ppUnk = nullptr;
    return Guarded([&] {
        tessel::ComPtr<IEnumOPCItemAttributes> enumerator;
        const HRESULT hr = CreateItemEnumerator(enumerator.put());
        if (FAILED(hr)) return hr;
        return enumerator->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    });
}
