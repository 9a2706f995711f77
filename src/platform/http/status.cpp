/*
 * Turns a numeric HTTP status into its reason phrase and tells from the number alone whether a
 * reply may carry a body; both functions keep no state, so call order and thread do not matter.
 */
#include "platform/http/status.h"

namespace tavik::http {

// Each result views a string literal, so it needs no allocation and stays valid for the whole run;
// a phrase built in a local std::string would dangle.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unlisted codes such as 418 land here, so callers must cope with an empty phrase.
    default: return "";
  }
}

bool StatusAllowsBody(int code) {
  // 199 gives false, 200 true; numbers outside the HTTP range, such as 0, also give true. The
  // request method is not considered, so HEAD needs its own check, as in RawConn::ReadReply.
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

}  // namespace tavik::http
