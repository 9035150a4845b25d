// The "/admin" page tables (see AdminPageTables.h). Rows with no page
// belong to pages this unit does not have yet.
#include "admin/pages/AdminPageTables.h"

#include "admin/AdminPages.h"
#include "admin/pages/AccessLevelPages.h"
#include "admin/pages/ClientOptionsPages.h"
#include "admin/pages/ConnectionPages.h"
#include "admin/pages/DeviceBackupPages.h"
#include "admin/pages/GuestDevicesPages.h"
#include "admin/pages/RecordingsPages.h"
#include "admin/pages/ReportPages.h"
#include "admin/pages/ResourceLimitsPages.h"
#include "admin/pages/SleepManagementPages.h"
#include "admin/pages/SoftwareUpdatePages.h"
#include "admin/pages/UsersDevicesPages.h"

namespace {

const SAdminGetPageRow kGetRows[] = {
    {"", admin::GetRootRequestHandler, false},
    {"/", admin::GetRootRequestHandler, false},
    {"/main_menu", admin::MainMenuHandler, true},
    {"/login_page", admin::LoginPage, false},
    {"/logout", admin::Logout, false},
    {"/change_password_page", admin::ChangePasswordInput, false},
    {"/server_authentication", admin::ServerAuthentication, true},
    {"/default_user_device_access_form", admin::DefaultUserDeviceAccessForm, true},
    {"/users", admin::Users, true},
    {"/edit_user", admin::EditUser, true},
    {"/delete_user", admin::DeleteUser, true},
    {"/devices", admin::Devices, true},
    {"/edit_device", admin::EditDevice, true},
    {"/delete_device", admin::DeleteDevice, true},
    {"/default_device_access", admin::DefaultDeviceAccess, true},
    {"/edit_def_device_access", admin::EditDefaultDeviceAccess, true},
    {"/delete_def_device_access", admin::DeleteDefaultDeviceAccess, true},
    {"/default_user_access", admin::DefaultUserAccess, true},
    {"/edit_def_user_access", admin::EditDefaultUserAccess, true},
    {"/delete_def_user_access", admin::DeleteDefaultUserAccess, true},
    {"/user_device_access", admin::UserDeviceAccess, true},
    {"/edit_user_device_access", admin::EditUserDeviceAccess, true},
    {"/del_user_device_access", admin::DeleteUserDeviceAccessEntry, true},
    {"/software_updates_list", admin::SoftwareUpdatesList, true},
    {"/upload_software_file", admin::UploadSoftwareFile, true},
    {"/del_software_update_file", admin::DeleteSoftwareUpdateFile, true},
    {"/enable_software_updates", admin::EnableSoftwareUpdates, true},
    {"/clients", admin::Clients, true},
    {"/files_and_folders", admin::FilesAndFolders, true},
    {"/resource_limits", admin::ResourceLimits, true},
    {"/set_packets_pool_size", admin::SetPacketsPoolSize, true},
    {"/set_connection_pool_size", admin::SetConnectionPoolSize, true},
    {"/set_num_input_threads", admin::SetNumInputThreads, true},
    {"/connected_devices", admin::ConnectedDevices, true},
    {"/connected_users", admin::ConnectedUsers, true},
    {"/connections", admin::Connections, true},
    {"/calls", admin::Calls, true},
    {"/latest_log_messages", admin::LatestLogMessages, true},
    {"/configure_logging", admin::ConfigureLogging, true},
    {"/latest_events", admin::LatestEvents, true},
    {"/file_uploads", admin::FileUploads, true},
    {"/file_downloads", admin::FileDownloads, true},
    {"/server_parameters.xml", admin::ServerParameters, true},
    {"/server_parameters.xml.gz", admin::ServerParametersCompressed, true},
    {"/backup_settings", admin::BackupSettings, true},
    {"/traffic_summary", admin::TrafficSummary, true},
    {"/config_recordings", admin::ConfigureRecordings, true},
    {"/recordings_list", admin::RecordingsList, true},
    {"/stop_recording", admin::StopRecording, true},
    {"/restart_server", admin::RestartServerPage, true},
    {"/disconnect_remote_clients", admin::DisconnectRemoteClients, true},
    {"/disconnect_recover_packets", admin::DisconnectAndRecoverPackets, true},
    {"/ip", admin::InternetProtocol, true},
    {"/config_software_updates", admin::ConfigureSoftwareUpdates, true},
    {"/sleep_management", admin::SleepManagementDevices, true},
    {"/edit_device_sleep", admin::EditDeviceSleep, true},
    {"/cancel_device_sleep", admin::CancelDeviceSleep, true},
    {"/config_user_area", admin::ConfigureUserArea, true},
    {"/report_connections_state", admin::ReportConnectionsState, true},
    {"/report_recording_state", admin::ReportRecordingState, true},
    {"/report_main_scheduler", admin::ReportMainSchedulerJobs, true},
    {"/report_storage_scheduler", admin::ReportStorageSchedulerJobs, true},
    {"/report_sending_scheduler", admin::ReportSendingSchedulerJobs, true},
    {"/device_backup_settings", admin::DeviceBackupSettings, true},
    {"/edit_device_backup", admin::EditDeviceBackup, true},
    {"/cancel_device_backup", admin::CancelDeviceBackup, true},
    {"/search", admin::Search, true},
    {"/non-VRX-devices", admin::NonVRXDevicesList, true},
    {"/edit_non_vrx_device", admin::EditNonVRXDeviceEntry, true},
    {"/delete_non_vrx_device", admin::DeleteNonVRXDeviceEntry, true},
};

const SAdminPostPageRow kPostRows[] = {
    {"", admin::PostRootRequestHandler, false},
    {"/", admin::PostRootRequestHandler, false},
    {"/login", admin::PostLoginHandler, false},
    {"/password_change", admin::PostPasswordChange, false},
    {"/set_default_user_device_access", admin::SetDefaultUserDeviceAccess, true},
    {"/set_user", admin::SetUser, true},
    {"/set_device", admin::SetDevice, true},
    {"/set_default_device_access_level", admin::SetDefaultDeviceAccessLevel, true},
    {"/set_default_user_access_level", admin::SetDefaultUserAccessLevel, true},
    {"/set_user_device_access_level", admin::SetUserDeviceAccessLevel, true},
    {"/software_file_content", admin::SetSoftwareUpdateFileContent, true},
    {"/set_client_options", admin::SetClientOptions, true},
    {"/set_logging_params", admin::SetLoggingParams, true},
    {"/upload_settings_file", admin::SettingsFileContent, true},
    {"/set_recording_params", admin::SetRecordingParameters, true},
    {"/set_swupdate_params", admin::SetSoftwareUpdateParams, true},
    {"/set_device_sleep_action", admin::SetDeviceSleepAction, true},
    {"/set_server_authentication", admin::SetServerAuthentication, true},
    {"/configure_user_area", admin::ConfigureUserArea, true},
    {"/set_device_backup_attributes", admin::SetDeviceBackupAttributes, true},
    {"/set_non_vrx_device", admin::SetNonVRXDevice, true},
};

const SAdminPageTables kTables = {kGetRows, sizeof(kGetRows) / sizeof(kGetRows[0]), kPostRows,
                                  sizeof(kPostRows) / sizeof(kPostRows[0])};

}  // namespace

const SAdminPageTables& admin::GetPageTables() { return kTables; }
