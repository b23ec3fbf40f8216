// The module's own texts: docstrings and error messages, exactly as users see them.
#pragma once

namespace vstrings::text {

// Holds string constants only, with no logic and no order to respect. Adjacent literals are joined
// with nothing between them, so a line break in the shown text exists only where a newline escape
// is written, and leading spaces are part of the text. Editing a literal therefore changes what
// users see at run time.
inline constexpr const char kModuleDoc[] =
    "\n"
    "******************************************************************************\n"
    "### Module      : vantorra.utils.strings\n"
    "### Maintainers : vantorra developers\n"
    "### Created     : 2026-12-18\n"
    "******************************************************************************\n"
    "### Description: 文本摘要与编码基础工具函数\n"
    "提供以下功能：\n"
    "1. get_md5(text, length=32, hex=True)     —— 支持 16/32 位输出、是否十六进制显示\n"
    "2. get_base64(text, encoding='utf-8')     —— 文本转 Base64 字符串\n"
    "所有函数返回值格式统一为: (成功标志: bool, 结果字符串或 None)\n";

// The table is aligned with plain spaces inside the literals, so a changed cell needs its padding
// adjusted by hand.
inline constexpr const char kClassDoc[] =
    "\n"
    "    创建随机码，日期前缀 + 随机码\n"
    "\n"
    "    可配置、使用 secrets 生成高强度随机码的编码生成类\n"
    "    | 场景             | 参数示例                                        |\n"
    "    |------------------|-------------------------------------------------|\n"
    "    | 邀请码（短）     | `prefix_date=False, random_length=6`            |\n"
    "    | 订单号（当天唯一）| `prefix_date=True, random_length=4`             |\n"
    "    | URL 安全短码     | `charset=string.ascii_letters + string.digits`  |\n"
    "    ";

// The charset entry spans two literals with no newline escape between them, so it reads as one
// line ending in the default value.
inline constexpr const char kInitDoc[] =
    "\n"
    "        构建UniCodeGenerator实例\n"
    "\n"
    "        Args:\n"
    "            prefix_date (bool, optional): 是否使用日期前缀. Defaults to True.\n"
    "            random_length (int, optional): 随机码长度. Defaults to 6.\n"
    "            charset (str, optional): 随机码字符集，默认使用 Base36. Defaults to "
    "string.ascii_uppercase+string.digits.\n"
    "            separator (str,optional): 前缀和随机码之间的分隔符,缺省为'-'\n"
    "            \n"
    "        Returns:\n"
    "            UniCodeGenerator实例\n"
    "        ";

// The whitespace-only line is kept as text, like the indentation around it.
inline constexpr const char kGenerateDoc[] =
    "\n"
    "        创建唯一短码\n"
    "        \n"
    "        Args:\n"
    "            date (datetime.date, optional): 日期对象. Defaults to None.\n"
    "\n"
    "        Returns:\n"
    "            str: 唯一短码字符串\n"
    "        ";

inline constexpr const char kJsonDumpsDoc[] = "将 dict 序列化为紧凑 UTF-8 JSON bytes。";
inline constexpr const char kJsonLoadsDoc[] =
    "将 UTF-8 JSON bytes 解析为 dict，并进行基本类型校验。";

// The message spells out json_loads_bytes, so renaming that function means editing this text too.
inline constexpr const char kLoadsTypeError[] = "json_loads_bytes 入参必须是 bytes/bytearray";
// Ends in a colon and a space, so detail can be appended directly.
inline constexpr const char kLoadsDecodePrefix[] = "JSON 解码失败: ";
inline constexpr const char kLoadsRootError[] = "JSON 根节点需为对象（dict）";

}  // namespace vstrings::text
