// The few UI Automation client interfaces the password and caret questions
// need. The MinGW headers do not carry them, so they are declared here in
// their published method order. Each interface lists its methods from the
// first up to the last one this program calls; the methods after that are
// never called through these declarations, so they are left out.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

namespace brevora::uia {

using PROPERTYID = int;
using PATTERNID = int;
using CONTROLTYPEID = int;
using TEXTATTRIBUTEID = int;
using UIA_HWND = void*;

// Each enum fixes int as its type and names no values, so a value has to be written with a cast,
// such as static_cast<TextUnit>(0). The fixed type keeps these parameters as wide as the COM side
// expects.
enum TreeScope : int {};
enum OrientationType : int {};
enum SupportedTextSelection : int {};
enum TextPatternRangeEndpoint : int {};
enum TextUnit : int {};

// Goes with IID_IUIAutomationTextPattern2 in GetCurrentPatternAs: the id picks the pattern, the
// IID the interface of the returned pointer, so the two must change together.
inline constexpr PATTERNID kTextPattern2Id = 10024;

// {ff48dba4-60ef-4201-aa87-54103eef594e}
inline constexpr CLSID CLSID_CUIAutomation = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// {30cbe57d-d9d0-452a-ab13-7ac5ac4825ee}
inline constexpr IID IID_IUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
// {d22108aa-8ac5-49a5-837b-37bbb3d7591e}
inline constexpr IID IID_IUIAutomationElement = {
    0xd22108aa, 0x8ac5, 0x49a5, {0x83, 0x7b, 0x37, 0xbb, 0xb3, 0xd7, 0x59, 0x1e}};
// {506a921a-fcc9-409f-b23b-37eb74106872}
inline constexpr IID IID_IUIAutomationTextPattern2 = {
    0x506a921a, 0xfcc9, 0x409f, {0xb2, 0x3b, 0x37, 0xeb, 0x74, 0x10, 0x68, 0x72}};
// {a543cc6a-f4ae-494b-8239-c814481187a8}
inline constexpr IID IID_IUIAutomationTextRange = {
    0xa543cc6a, 0xf4ae, 0x494b, {0x82, 0x39, 0xc8, 0x14, 0x48, 0x11, 0x87, 0xa8}};

// The interfaces name one another in their parameters, so they are declared before any is defined.
// The first four stay incomplete here: pointers to them can be passed and received, but not called
// through, not even to Release.
struct IUIAutomationCondition;
struct IUIAutomationCacheRequest;
struct IUIAutomationElementArray;
struct IUIAutomationTextRangeArray;
struct IUIAutomationElement;
struct IUIAutomationTextRange;

// A call goes by the method's position in the table, not by its name. IUnknown takes positions 0
// to 2, so CompareElements is 3 and GetFocusedElement 8; inserting, removing or swapping a line
// makes later calls reach another method with the wrong arguments. A virtual destructor would
// shift them too, so none is declared: objects end by Release, never by delete.
struct IUIAutomation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(IUIAutomationElement* first, IUIAutomationElement* second,
                                                    BOOL* are_same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY* first, SAFEARRAY* second, BOOL* are_same) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(UIA_HWND window, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT point, IUIAutomationElement** element) = 0;
  // The caller owns the element and must Release it. The focus can move right afterwards, so the
  // answer holds only for the moment of the call.
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) = 0;
};

// Counting from IUnknown's 0, get_CurrentIsPassword is at 35 and get_CurrentBoundingRectangle at
// 43. A method that is not called still has to stay, because it holds the place of those after it.
struct IUIAutomationElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** runtime_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(TreeScope scope, IUIAutomationCondition* condition,
                                              IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(TreeScope scope, IUIAutomationCondition* condition,
                                            IUIAutomationElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(TreeScope scope, IUIAutomationCondition* condition,
                                                        IUIAutomationCacheRequest* request,
                                                        IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(TreeScope scope, IUIAutomationCondition* condition,
                                                      IUIAutomationCacheRequest* request,
                                                      IUIAutomationElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(IUIAutomationCacheRequest* request,
                                                      IUIAutomationElement** updated) = 0;
  // The caller clears the VARIANT with VariantClear, since it may hold a string, an array or an
  // interface.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(PROPERTYID property, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(PROPERTYID property, BOOL ignore_default,
                                                              VARIANT* value) = 0;
  // The Cached methods answer from what a cache request fetched with the element; the Current ones
  // ask anew, which may cross into another process.
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(PROPERTYID property, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(PROPERTYID property, BOOL ignore_default,
                                                             VARIANT* value) = 0;
  // Success alone does not prove the pattern is there: an element without it can give a success
  // code and a null object, so both need a test. `riid` must name the type the pointer is then
  // used as, since void** carries no type check.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(PATTERNID pattern, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs(PATTERNID pattern, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(PATTERNID pattern, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPattern(PATTERNID pattern, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedParent(IUIAutomationElement** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedChildren(IUIAutomationElementArray** children) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(CONTROLTYPEID* value) = 0;
  // A returned BSTR belongs to the caller, who frees it with SysFreeString; the same goes for the
  // other BSTR getters below.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHelpText(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentCulture(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(UIA_HWND* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemType(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentOrientation(OrientationType* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentFrameworkId(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsRequiredForForm(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemStatus(BSTR* value) = 0;
  // In screen coordinates, unlike the caret rectangle of GUITHREADINFO, which is relative to its
  // window's client area.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* value) = 0;
};

// Has to be listed to its end, whichever methods are called: IUIAutomationTextPattern2 goes on
// after its last one, position 8, so a line missing here would shift both methods there.
struct IUIAutomationTextPattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT point, IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE RangeFromChild(IUIAutomationElement* child, IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVisibleRanges(IUIAutomationTextRangeArray** ranges) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SupportedTextSelection(SupportedTextSelection* value) = 0;
};

struct IUIAutomationTextPattern2 : IUIAutomationTextPattern {
  virtual HRESULT STDMETHODCALLTYPE RangeFromAnnotation(IUIAutomationElement* annotation,
                                                        IUIAutomationTextRange** range) = 0;
  // Position 10: three of IUnknown, six inherited, then RangeFromAnnotation at 9. `is_active`
  // tells whether the control with the caret has the keyboard focus.
  virtual HRESULT STDMETHODCALLTYPE GetCaretRange(BOOL* is_active, IUIAutomationTextRange** range) = 0;
};

struct IUIAutomationTextRange : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone(IUIAutomationTextRange** clone) = 0;
  virtual HRESULT STDMETHODCALLTYPE Compare(IUIAutomationTextRange* other, BOOL* are_same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareEndpoints(TextPatternRangeEndpoint endpoint, IUIAutomationTextRange* other,
                                                     TextPatternRangeEndpoint other_endpoint, int* compared) = 0;
  // Changes this range itself, so Clone it first if the original is still needed.
  virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(TextUnit unit) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAttribute(TEXTATTRIBUTEID attribute, VARIANT value, BOOL backward,
                                                  IUIAutomationTextRange** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindText(BSTR text, BOOL backward, BOOL ignore_case,
                                             IUIAutomationTextRange** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(TEXTATTRIBUTEID attribute, VARIANT* value) = 0;
  // An array of doubles in screen coordinates, four for each line of text: left, top, width and
  // height, so two lines give eight. A range that covers no text, such as a caret's, can give an
  // empty array. The caller frees it with SafeArrayDestroy.
  virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY** rectangles) = 0;
};

}  // namespace brevora::uia
